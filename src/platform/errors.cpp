/*
 * Builds file errors and turns failures into words for the user. A failed system call becomes a
 * system_error whose text opens with the operation and the path. failureDescription later rethrows
 * the captured exception, picks the handler for its type and replaces the system's wording of the
 * cause with that of fileErrorCause. Codes that have no wording there keep the system's message.
 */
#include "platform/errors.h"

#include <fmt/format.h>

#include <cerrno>
#include <new>

namespace tarvo {

// message_ is made from text_, since the parameter has already been moved from; this relies on
// text_ being declared before message_.
HDRError::HDRError(LocalizedText text) : text_(std::move(text)), message_(text_.spanish()) {}

std::system_error fileError(int error, const std::filesystem::path& path, std::string_view operation) {
    return std::system_error(error, std::generic_category(), fmt::format("{} {}", operation, path.string()));
}

void throwFileError(int error, const std::filesystem::path& path, std::string_view operation) {
    throw fileError(error, path, operation);
}

std::string fileErrorCause(const std::error_code& code) {
    // Other categories, such as those of streams or futures, number their errors differently, so
    // only values that are errno codes reach the switch.
    if (code.category() == std::generic_category() || code.category() == std::system_category()) {
        switch (code.value()) {
            case ENOSPC:
            case EDQUOT:
                return localizedKey("no queda espacio en el disco");
            case EACCES:
            case EPERM:
                return localizedKey("no hay permiso para usarlo");
            case EROFS:
                return localizedKey("el disco es de solo lectura");
            case ENOENT:
                return localizedKey("ya no existe");
            case EIO:
                return localizedKey("el disco no responde");
            case EMFILE:
            case ENFILE:
                return localizedKey("hay demasiados archivos abiertos");
            case ENOMEM:
                return localizedKey("no hay memoria suficiente");
            case EEXIST:
                return localizedKey("ya existe");
            case ENAMETOOLONG:
                return localizedKey("el nombre es demasiado largo");
            case EFBIG:
                return localizedKey("el archivo es demasiado grande para ese disco");
            case ENOTDIR:
                return localizedKey("una parte de la ruta no es una carpeta");
            case EISDIR:
                return localizedKey("es una carpeta");
            case ENOTEMPTY:
                return localizedKey("la carpeta no está vacía");
            case EXDEV:
                return localizedKey("está en otro disco");
            case EBUSY:
            case ETXTBSY:
                return localizedKey("está en uso");
            case ELOOP:
                return localizedKey("la ruta tiene demasiados enlaces simbólicos");
            case ENODEV:
            case ENXIO:
                return localizedKey("el disco no está conectado");
            case ESTALE:
            case ETIMEDOUT:
                return localizedKey("el disco de red no responde");
            case EINVAL:
                return localizedKey("el sistema no lo admite");
            default:
                break;
        }
    }
    return code.message();
}

std::string failureDescription(const std::exception_ptr& failure) {
    try {
        // failure must hold an exception: rethrowing a null pointer is undefined. The handlers go
        // from derived to base, because filesystem_error is itself a system_error and the types
        // above the last two handlers are std::exceptions.
        std::rethrow_exception(failure);
    } catch (const HDRError& error) {
        return error.errorDescription();
    } catch (const std::filesystem::filesystem_error& error) {
        const auto& path = error.path1().empty() ? error.path2() : error.path1();
        return LocalizedText("No se pudo usar %@: %@.", path.string(), fileErrorCause(error.code())).localized();
    } catch (const std::system_error& error) {
        // fileError's text is the operation and the file, then the system's cause.
        std::string what = error.what();
        // Cuts the system's wording before adding ours: "No se pudo abrir /a: No such file or
        // directory" becomes "No se pudo abrir /a", then gains the cause for ENOENT, "ya no
        // existe". Text that ends otherwise is kept whole.
        const std::string suffix = ": " + error.code().message();
        if (what.ends_with(suffix)) what.resize(what.size() - suffix.size());
        return LocalizedText("%@: %@.", what, fileErrorCause(error.code())).localized();
    } catch (const std::bad_alloc&) {
        return localizedKey(
            "No hay memoria suficiente para terminar. Cierra otras aplicaciones o trabaja con menos tomas a la vez.");
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        // Types outside std::exception end here, Cancelled among them.
        return localizedKey("Error desconocido.");
    }
}

}  // namespace tarvo
