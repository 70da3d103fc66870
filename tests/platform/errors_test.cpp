/*
 * Throws each kind of failure and compares the text made from it with the Spanish sentence the
 * user is to read. The helper catches whatever is thrown and hands it on as an exception_ptr, so
 * errors of the project, of the standard library and of no exception class take one path. A second
 * test goes through system error codes alone and checks that none is told in the system's own
 * words.
 */
#include "platform/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>

namespace tarvo {
namespace {

// Catches everything, as one case throws a plain int. std::current_exception() has to be called
// inside the handler, since outside it there is no current exception and the pointer would be
// null. A function that does not throw gives a marker that matches no expected description.
std::string describedFailureOf(const std::function<void()>& fail) {
    try {
        fail();
    } catch (...) {
        return failureDescription(std::current_exception());
    }
    return "<no error>";
}

// A file error reads as the action, the path and the cause: "No se pudo abrir", then " /noche",
// then ": el disco es de solo lectura." The action is passed by the thrower, while the cause
// follows from the code.
TEST(FailureDescription, TellsTheFileAndItsCauseInSpanish) {
    const struct {
        const char* name;
        std::function<void()> fail;
        std::string description;
    } cases[] = {
        {"an error the user can act on", [] { throw HDRError("El FITS %@ está incompleto.", "a.fits"); },
         "El FITS a.fits está incompleto."},
        {"a full disk", [] { throwFileError(ENOSPC, "/noche/master.fits", "No se pudo escribir"); },
         "No se pudo escribir /noche/master.fits: no queda espacio en el disco."},
        {"a file where a folder should be", [] { throwFileError(ENOTDIR, "/noche/lights/a.fits", "No se pudo abrir"); },
         "No se pudo abrir /noche/lights/a.fits: una parte de la ruta no es una carpeta."},
        {"a read-only folder", [] { throwFileError(EROFS, "/noche", "No se pudo abrir"); },
         "No se pudo abrir /noche: el disco es de solo lectura."},
        {"a file gone", [] { throwFileError(ENOENT, "/noche/light_1.fits", "No se pudo abrir"); },
         "No se pudo abrir /noche/light_1.fits: ya no existe."},
        {"a move across disks", [] { throwFileError(EXDEV, "/noche/master.fits", "No se pudo mover"); },
         "No se pudo mover /noche/master.fits: está en otro disco."},
        {"the library's own file error",
         [] {
             // This error brings no Spanish action, so a general "No se pudo usar" takes its
             // place. The path and the code are kept and the English text is dropped.
             throw std::filesystem::filesystem_error("cannot create directory", "/noche/salida",
                                                     std::make_error_code(std::errc::permission_denied));
         },
         "No se pudo usar /noche/salida: no hay permiso para usarlo."},
        {"memory running out", [] { throw std::bad_alloc(); },
         "No hay memoria suficiente para terminar. Cierra otras aplicaciones o trabaja con menos tomas a la vez."},
        {"anything else", [] { throw std::runtime_error("otra cosa"); }, "otra cosa"},
        {"not even an exception", [] { throw 7; }, "Error desconocido."},
    };
    for (const auto& c : cases) EXPECT_EQ(describedFailureOf(c.fail), c.description) << c.name;
}

// Every cause a file operation meets in practice is told in the window's
// language, never in the system's.
TEST(FailureDescription, EveryCommonFileErrorHasItsOwnCause) {
    for (const int error : {ENOSPC,  EDQUOT, EACCES,       EPERM, EROFS,   ENOENT,    EIO,       EMFILE, ENFILE,
                            ENOMEM,  EEXIST, ENAMETOOLONG, EFBIG, ENOTDIR, EISDIR,    ENOTEMPTY, EXDEV,  EBUSY,
                            ETXTBSY, ELOOP,  ENODEV,       ENXIO, ESTALE,  ETIMEDOUT, EINVAL}) {
        const std::error_code code(error, std::generic_category());
        // Only a difference from the system's message is asked for, not a certain wording, so a
        // code that falls back on that message fails here.
        EXPECT_NE(fileErrorCause(code), code.message()) << error;
    }
}

}  // namespace
}  // namespace tarvo
