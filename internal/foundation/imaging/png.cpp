// PNG through libpng's classic interface.
//
// libpng reports errors by longjmp to the setjmp in png_jmpbuf. Every call
// that may raise one happens inside the small C-style functions below, each of
// which sets its own jump point and holds no object with a destructor; the C++
// code around them (buffers, clean-up) never sits between a setjmp and its
// longjmp.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/foundation/crypto/secure_bytes.h"
#include "internal/foundation/imaging/codecs.h"

namespace tolv::imaging::detail {

namespace {

// PNG's own bound on a side (2^31 - 1); the caller's Limits apply after.
constexpr png_uint_32 kPNGMaxSide = 0x7fffffff;
// Ancillary chunks are read but not needed: bound what libpng keeps of them.
constexpr png_alloc_size_t kChunkMemory = 8u << 20;
constexpr png_uint_32 kChunkCount = 1000;

// Plain data shared with the callbacks.
struct PNGIO {
  const uint8_t* data;
  size_t size;
  size_t pos;
  // The encoder's output, grown by doubling.
  uint8_t* out;
  size_t out_size;
  size_t out_cap;
  char message[200];
};

void OnError(png_structp png, png_const_charp text) {
  auto* io = static_cast<PNGIO*>(png_get_error_ptr(png));
  std::snprintf(io->message, sizeof io->message, "%s", text ? text : "error");
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

void OnRead(png_structp png, png_bytep out, size_t n) {
  auto* io = static_cast<PNGIO*>(png_get_io_ptr(png));
  if (n > io->size - io->pos) png_error(png, "unexpected end of data");
  std::memcpy(out, io->data + io->pos, n);
  io->pos += n;
}

// The encoder's memory is wiped before it is given back: a picture may be
// a secret (a pairing code's QR image), and the output buffer and
// libpng's compression state (rows of the picture) hold it.
void FreeOutput(PNGIO* io) {
  if (io->out != nullptr) crypto::Wipe(io->out, io->out_cap);
  std::free(io->out);
  io->out = nullptr;
  io->out_size = io->out_cap = 0;
}

// libpng's own allocations for the encoder, each with its size in front so
// that it can be wiped when freed.
constexpr size_t kSizeHeader = alignof(std::max_align_t);
static_assert(kSizeHeader >= sizeof(size_t));

png_voidp WipedMalloc(png_structp, png_alloc_size_t n) {
  if (n > SIZE_MAX - kSizeHeader) return nullptr;
  auto* base = static_cast<char*>(std::malloc(n + kSizeHeader));
  if (base == nullptr) return nullptr;
  const size_t size = n;
  std::memcpy(base, &size, sizeof size);
  return base + kSizeHeader;
}

void WipedFree(png_structp, png_voidp p) {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - kSizeHeader;
  size_t size = 0;
  std::memcpy(&size, base, sizeof size);
  crypto::Wipe(p, size);
  std::free(base);
}

void OnWrite(png_structp png, png_bytep in, size_t n) {
  auto* io = static_cast<PNGIO*>(png_get_io_ptr(png));
  if (n > io->out_cap - io->out_size) {
    size_t cap = io->out_cap ? io->out_cap : 4096;
    while (cap - io->out_size < n) {
      if (cap > SIZE_MAX / 2) png_error(png, "output too large");
      cap *= 2;
    }
    // A new buffer rather than realloc, so that the old one is wiped.
    auto* grown = static_cast<uint8_t*>(std::malloc(cap));
    if (!grown) png_error(png, "out of memory");
    if (io->out_size > 0) std::memcpy(grown, io->out, io->out_size);
    const size_t size = io->out_size;
    FreeOutput(io);
    io->out = grown;
    io->out_size = size;
    io->out_cap = cap;
  }
  std::memcpy(io->out + io->out_size, in, n);
  io->out_size += n;
}

void OnFlush(png_structp) {}

// Reads the signature and the chunks before the first IDAT.
int ReadInfo(png_structp png, png_infop info, png_uint_32* width, png_uint_32* height) {
  if (setjmp(png_jmpbuf(png))) return -1;
  png_set_user_limits(png, kPNGMaxSide, kPNGMaxSide);
  png_set_chunk_malloc_max(png, kChunkMemory);
  png_set_chunk_cache_max(png, kChunkCount);
  // Compressed text and colour profiles are never used here: skip their
  // decompression altogether.
  static const png_byte kSkipped[] = {'z', 'T', 'X', 't', 0, 'i', 'T', 'X', 't', 0,
                                      'i', 'C', 'C', 'P', 0, 't', 'E', 'X', 't', 0};
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkipped, 4);
  png_read_info(png, info);
  *width = png_get_image_width(png, info);
  *height = png_get_image_height(png, info);
  return 0;
}

// Asks libpng for 8-bit RGBA whatever the stored form; 0 when the rows will be
// width * 4 bytes.
int SetRGBA(png_structp png, png_infop info, png_uint_32 width) {
  if (setjmp(png_jmpbuf(png))) return -1;
  int color = png_get_color_type(png, info);
  int depth = png_get_bit_depth(png, info);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  int transparent = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (transparent) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_scale_16(png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (!(color & PNG_COLOR_MASK_ALPHA) && !transparent)
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_bit_depth(png, info) != 8 || png_get_channels(png, info) != 4 ||
      png_get_rowbytes(png, info) != size_t{width} * 4) {
    png_error(png, "unexpected row layout");
  }
  return 0;
}

int ReadPngRows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return -1;
  png_read_image(png, rows);
  return 0;
}

int WriteRGBA(png_structp png, png_infop info, png_uint_32 width, png_uint_32 height,
              png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return -1;
  png_set_user_limits(png, kPNGMaxSide, kPNGMaxSide);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return 0;
}

// Reads every row of the stored form into one row buffer (each pass of an
// interlaced picture too) and the chunks after the image data.
int ReadEveryRow(png_structp png, png_infop info, png_bytep row, png_uint_32 height) {
  if (setjmp(png_jmpbuf(png))) return -1;
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  for (int p = 0; p < passes; ++p)
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row, nullptr);
  png_read_end(png, nullptr);
  return 0;
}

int RowBytes(png_structp png, png_infop info, size_t* bytes) {
  if (setjmp(png_jmpbuf(png))) return -1;
  *bytes = png_get_rowbytes(png, info);
  return 0;
}

// One read of a PNG held in memory; destroys libpng's state on the way out.
class PngReader {
 public:
  explicit PngReader(std::span<const uint8_t> data) {
    io_ = PNGIO{};
    io_.data = data.data();
    io_.size = data.size();
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &io_, OnError, OnWarning);
    if (png_) info_ = png_create_info_struct(png_);
    if (info_) png_set_read_fn(png_, &io_, OnRead);
  }
  ~PngReader() {
    if (png_) png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
  }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  base::Result<Header> Info() {
    if (!info_) return base::Fail(CodecError(Format::kPNG, "out of memory"));
    Header header{Format::kPNG, 0, 0};
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    if (ReadInfo(png_, info_, &width, &height) != 0) return Failure();
    header.width = width;
    header.height = height;
    if (header.width == 0 || header.height == 0) {
      return base::Fail(CodecError(Format::kPNG, "empty picture"));
    }
    return header;
  }

  // Decodes the whole picture and keeps no pixels.
  base::Error Verify(const Header& header) {
    size_t row_bytes = 0;
    if (RowBytes(png_, info_, &row_bytes) != 0) return Failure().error();
    std::vector<png_byte> row;
    try {
      // Room for the widest stored row (16-bit RGBA).
      row.resize(std::max<size_t>(row_bytes, size_t{header.width} * 8));
    } catch (const std::bad_alloc&) {
      return CodecError(Format::kPNG, "out of memory");
    }
    if (ReadEveryRow(png_, info_, row.data(), header.height) != 0) return Failure().error();
    return {};
  }

  base::Result<Image> Pixels(const Header& header) {
    if (SetRGBA(png_, info_, header.width) != 0) return Failure();
    auto image = Allocate(header);
    if (!image) return base::Fail(image.error());
    std::vector<png_bytep> rows;
    try {
      rows.resize(header.height);
    } catch (const std::bad_alloc&) {
      return base::Fail(CodecError(Format::kPNG, "out of memory"));
    }
    for (size_t y = 0; y < header.height; ++y) rows[y] = image->rgba.data() + y * header.width * 4;
    if (ReadPngRows(png_, rows.data()) != 0) return Failure();
    return image;
  }

 private:
  std::unexpected<base::Error> Failure() const {
    return base::Fail(CodecError(Format::kPNG, io_.message));
  }

  PNGIO io_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

}  // namespace

base::Result<Header> PNGHeader(std::span<const uint8_t> data) { return PngReader(data).Info(); }

base::Error PNGVerify(std::span<const uint8_t> data) {
  PngReader reader(data);
  auto header = reader.Info();
  if (!header) return header.error();
  return reader.Verify(*header);
}

base::Result<Image> PNGDecode(std::span<const uint8_t> data, const Limits& limits) {
  return DecodeWith<PngReader>(data, limits);
}

}  // namespace tolv::imaging::detail

namespace tolv::imaging {

base::Result<std::vector<uint8_t>> EncodePNG(const Image& image) {
  using detail::CodecError;
  if (image.width == 0 || image.height == 0 || image.width > detail::kPNGMaxSide ||
      image.height > detail::kPNGMaxSide ||
      image.rgba.size() != uint64_t{image.width} * image.height * 4) {
    return base::Fail(CodecError(Format::kPNG, "the pixels do not match the picture's size"));
  }
  detail::PNGIO io{};
  png_structp png =
      png_create_write_struct_2(PNG_LIBPNG_VER_STRING, &io, detail::OnError, detail::OnWarning,
                                nullptr, detail::WipedMalloc, detail::WipedFree);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  std::vector<png_bytep> rows;
  int status = -1;
  bool memory = info != nullptr;
  if (memory) {
    try {
      rows.resize(image.height);
    } catch (const std::bad_alloc&) {
      memory = false;
    }
  }
  if (memory) {
    auto* base = const_cast<uint8_t*>(image.rgba.data());
    for (size_t y = 0; y < image.height; ++y) rows[y] = base + y * image.width * 4;
    png_set_write_fn(png, &io, detail::OnWrite, detail::OnFlush);
    status = detail::WriteRGBA(png, info, image.width, image.height, rows.data());
  }
  if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
  base::Result<std::vector<uint8_t>> out;
  if (!memory) {
    out = base::Fail(CodecError(Format::kPNG, "out of memory"));
  } else if (status != 0) {
    out = base::Fail(CodecError(Format::kPNG, io.message));
  } else {
    try {
      out = std::vector<uint8_t>(io.out, io.out + io.out_size);
    } catch (const std::bad_alloc&) {
      out = base::Fail(CodecError(Format::kPNG, "out of memory"));
    }
  }
  detail::FreeOutput(&io);
  return out;
}

}  // namespace tolv::imaging
