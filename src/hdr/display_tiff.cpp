/*
 * Exports an image as a display TIFF in three stages: map the pixels into a 16-bit raster, encode
 * that raster in memory, then write the finished bytes through a file writer. Compression runs in
 * parallel, with groups of strips going through scratch in-memory TIFFs. Their compressed bytes
 * are cut out and appended in order to the final one. This works because scratch and final TIFFs
 * are opened with the same layout. The destination is not opened until encoding has succeeded.
 */
#include "hdr/display_tiff.h"

#include "hdr/clamping.h"
#include "hdr/hdr_session.h"
#include "hdr/srgb_profile.h"
#include "image/temporary_ownership.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/parallel.h"

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace tarvo {

namespace {

// A growable buffer that libtiff writes into as if it were a file.
struct MemoryFile {
    std::vector<uint8_t> bytes;
    // May lie past the end of the bytes after a seek; a read there returns nothing, and a write
    // fills the gap with zeros.
    uint64_t position = 0;

    static tmsize_t read(thandle_t handle, void* data, tmsize_t size) {
        auto& f = *static_cast<MemoryFile*>(handle);
        const auto available = f.position < f.bytes.size() ? f.bytes.size() - f.position : 0;
        const auto count = std::min<uint64_t>(available, static_cast<uint64_t>(size));
        std::memcpy(data, f.bytes.data() + f.position, count);
        f.position += count;
        return static_cast<tmsize_t>(count);
    }
    static tmsize_t write(thandle_t handle, void* data, tmsize_t size) {
        auto& f = *static_cast<MemoryFile*>(handle);
        const auto count = static_cast<uint64_t>(size);
        // The callback is called from libtiff's C code, which an exception must not cross, so
        // running out of memory is reported as a failed write.
        try {
            // Grows the buffer when needed and never shrinks it, so libtiff can go back and
            // overwrite earlier bytes such as the header.
            if (f.position + count > f.bytes.size()) f.bytes.resize(f.position + count);
        } catch (const std::bad_alloc&) {
            return -1;
        }
        std::memcpy(f.bytes.data() + f.position, data, count);
        f.position += count;
        return size;
    }
    static toff_t seek(thandle_t handle, toff_t offset, int whence) {
        auto& f = *static_cast<MemoryFile*>(handle);
        const uint64_t base = whence == SEEK_CUR ? f.position : whence == SEEK_END ? f.bytes.size() : 0;
        // The sum is unsigned and wraps, so a negative offset passed as toff_t still moves
        // backwards.
        f.position = base + offset;
        return f.position;
    }
    // Leaves the bytes alone: they belong to the MemoryFile and are read after the TIFF is closed.
    static int close(thandle_t) { return 0; }
    static toff_t size(thandle_t handle) { return static_cast<MemoryFile*>(handle)->bytes.size(); }
    // Zero says that mapping is not available, so libtiff goes through the read callback.
    static int map(thandle_t, void**, toff_t*) { return 0; }
    static void unmap(thandle_t, void*, toff_t) {}
};

// Closing can still write through the callbacks, so the MemoryFile must outlive the handle.
// Declaring the file before the handle ensures this.
struct TIFFCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

// The mappings stay within 0..1; a value outside, or no number, is limited first.
uint16_t sixteenBits(double value) { return static_cast<uint16_t>(std::round(clampedOrLow(value, 0.0, 1.0) * 65535)); }

// The 16-bit raster, rows from the top of the picture, red, green and blue interleaved.
std::vector<uint16_t> displayRaster(const FITS& image, const DisplayPixelMapping& rgbAt) {
    const int64_t w = image.width, h = image.height, plane = image.plane();
    // Any other channel count is shown as grey from the first plane.
    const bool colour = image.channels == 3;
    std::vector<uint16_t> raster;
    try {
        raster.resize(static_cast<size_t>(3 * w * h));
    } catch (const std::bad_alloc&) {
        throw HDRError("No se pudo generar la imagen RGB de 16 bits.");
    }
    // Each row writes its own part of the raster, so the workers need no lock. `rgbAt` is called
    // from several of them at once and must allow that.
    parallelFor(h, [&](Range rows) {
        for (const auto u : rows) {
            if (u % 32 == 0) checkCancellation();
            // Stored rows run from the bottom up: with h = 100, output row 0 comes from stored row
            // 99.
            const int64_t y = h - 1 - u;
            uint16_t* out = raster.data() + 3 * u * w;
            for (int64_t x = 0; x < w; ++x) {
                const auto i = static_cast<size_t>(y * w + x);
                const float r = image.pixels[i];
                // The colours are stored as whole planes one after another, so green and blue sit
                // one and two planes beyond red.
                const RGB v = colour ? rgbAt(r, image.pixels[i + static_cast<size_t>(plane)],
                                             image.pixels[i + 2 * static_cast<size_t>(plane)])
                                     : rgbAt(r, r, r);
                out[3 * x] = sixteenBits(v.red);
                out[3 * x + 1] = sixteenBits(v.green);
                out[3 * x + 2] = sixteenBits(v.blue);
            }
        }
    });
    return raster;
}

using TIFFHandle = std::unique_ptr<TIFF, TIFFCloser>;

// A TIFF of the image's layout writing into memory; "b" stores samples most
// significant byte first. Nothing when libtiff cannot start or take the tags.
TIFFHandle openTIFF(MemoryFile& file, int64_t w, int64_t h, uint32_t rowsPerStrip) {
    TIFFHandle tiff(TIFFClientOpen("export.tiff", "wb", &file, MemoryFile::read, MemoryFile::write, MemoryFile::seek,
                                   MemoryFile::close, MemoryFile::size, MemoryFile::map, MemoryFile::unmap));
    if (!tiff) return tiff;
    TIFF* t = tiff.get();
    // Strips are later copied in compressed form, so size, sample format, compression and rows per
    // strip must match between the TIFF that encodes them and the one that receives them.
    const bool described =
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(w)) &&
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(h)) && TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16) &&
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3) && TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
        TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW) && TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    if (!described) tiff.reset();
    return tiff;
}

// Every strip of a TIFF is compressed on its own, so the strips are encoded
// in parallel, each group through a TIFF of its own, and then written as
// they are into the file.
std::vector<uint8_t> encodedTIFF(std::vector<uint16_t>& raster, int64_t w, int64_t h) {
    // Aims at strips of about 64 KiB at six bytes per pixel: a width of 1000 gives 10 rows. Rows
    // wider than that would give 0, hence the minimum of one.
    const auto rowsPerStrip = static_cast<uint32_t>(std::max<int64_t>(1, 65'536 / (w * 6)));
    // Rounded up, so 25 rows at 10 per strip make 3 strips, the last with 5 rows.
    const int64_t strips = (h + rowsPerStrip - 1) / rowsPerStrip;
    constexpr int64_t stripsPerGroup = 64;
    std::vector<std::vector<uint8_t>> encoded(static_cast<size_t>(strips));
    // 130 strips make three groups: 0 to 63, 64 to 127, and 128 to 129. Each group fills its own
    // slots of `encoded`, so no two workers touch the same strip.
    parallelFor((strips + stripsPerGroup - 1) / stripsPerGroup, [&](Range groups) {
        for (const auto group : groups) {
            checkCancellation();
            MemoryFile file;
            const auto tiff = openTIFF(file, w, h, rowsPerStrip);
            if (!tiff) throw HDRError("No se pudo iniciar la exportación TIFF.");
            const int64_t first = group * stripsPerGroup, last = std::min(strips, first + stripsPerGroup);
            for (int64_t k = first; k < last; ++k) {
                const int64_t rows = std::min<int64_t>(rowsPerStrip, h - k * rowsPerStrip);
                uint16_t* data = raster.data() + 3 * w * k * rowsPerStrip;
                // The strip keeps its final number in the scratch TIFF, so its offset and size are
                // found below under the same index.
                if (TIFFWriteEncodedStrip(tiff.get(), static_cast<uint32_t>(k), data,
                                          static_cast<tmsize_t>(rows * w * 6)) < 0)
                    throw HDRError("No se pudo guardar el TIFF.");
            }
            // These arrays belong to libtiff and last as long as the scratch TIFF stays open, so
            // they are not freed here.
            uint64_t* offsets = nullptr;
            uint64_t* counts = nullptr;
            if (!TIFFGetField(tiff.get(), TIFFTAG_STRIPOFFSETS, &offsets) ||
                !TIFFGetField(tiff.get(), TIFFTAG_STRIPBYTECOUNTS, &counts) || !offsets || !counts)
                throw HDRError("No se pudo guardar el TIFF.");
            for (int64_t k = first; k < last; ++k) {
                const auto at = static_cast<size_t>(offsets[k]);
                const auto count = static_cast<size_t>(counts[k]);
                // Checks the recorded position against the buffer before any bytes are copied from
                // it.
                if (at + count > file.bytes.size()) throw HDRError("No se pudo guardar el TIFF.");
                encoded[static_cast<size_t>(k)].assign(file.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                                       file.bytes.begin() + static_cast<std::ptrdiff_t>(at + count));
            }
        }
    });

    MemoryFile file;
    auto tiff = openTIFF(file, w, h, rowsPerStrip);
    // Built on the first export and reused by later ones. Just the final TIFF carries it, as the
    // scratch TIFFs are discarded.
    static const std::vector<uint8_t> profile = sRGBProfile();
    if (!tiff || !TIFFSetField(tiff.get(), TIFFTAG_ICCPROFILE, static_cast<uint32_t>(profile.size()), profile.data()))
        throw HDRError("No se pudo iniciar la exportación TIFF.");
    for (int64_t k = 0; k < strips; ++k) {
        auto& strip = encoded[static_cast<size_t>(k)];
        // The raw call stores the bytes as given; the encoding call would compress them a second
        // time.
        if (TIFFWriteRawStrip(tiff.get(), static_cast<uint32_t>(k), strip.data(), static_cast<tmsize_t>(strip.size())) <
            0)
            throw HDRError("No se pudo guardar el TIFF.");
        strip = {};
    }
    if (!TIFFWriteDirectory(tiff.get())) throw HDRError("No se pudo guardar el TIFF.");
    // Closed before the bytes are taken, because libtiff may still write into the buffer while
    // closing.
    tiff.reset();
    return std::move(file.bytes);
}

}  // namespace

void saveDisplayTIFF(const std::filesystem::path& path, const FITS& image, const DisplayPixelMapping& rgbAt) {
    auto raster = displayRaster(image, rgbAt);
    const auto bytes = encodedTIFF(raster, image.width, image.height);
    // Last chance to cancel before the destination is involved.
    checkCancellation();
    // Through a locked partial file, as every output: one a killed export left
    // behind is swept by the next export of that name.
    FITSFileWriter writer(path);
    writer.append(bytes);
    writer.commit();
}

void saveDisplayTIFF(const std::filesystem::path& path, const HDRSession& session, const FITS& image, double stretch,
                     const HDRDisplayTone& tone) {
    // Solved once for the whole image. The lambda holds it by reference, which is enough because
    // the export finishes before this function returns, and the workers can share it because `rgb`
    // only reads.
    const HDRDisplayMapping mapping(session, stretch, tone);
    saveDisplayTIFF(path, image, [&](float r, float g, float b) { return mapping.rgb(r, g, b, true); });
}

}  // namespace tarvo
