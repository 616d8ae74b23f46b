// JPEG through libjpeg-turbo.
//
// libjpeg reports errors through error_exit, which here longjmps back to the
// setjmp of the C-style function that made the call. Those functions hold no
// object with a destructor, and the session they share is plain data owned by
// the C++ caller, which destroys it after the last call.
#include <cstddef>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <csetjmp>
#include <cstring>
#include <string>

#include "internal/foundation/imaging/codecs.h"

namespace tolv::imaging::detail {

namespace {

// A progressive file may repeat scans without end, each one a pass over the
// whole coefficient buffer; real files have a handful.
constexpr int kMaxScans = 500;

struct Session {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  jpeg_progress_mgr progress;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

Session* SessionOf(j_common_ptr cinfo) {
  // The error manager is a member of the session; find the session from it.
  return reinterpret_cast<Session*>(reinterpret_cast<char*>(cinfo->err) - offsetof(Session, err));
}

void OnErrorExit(j_common_ptr cinfo) {
  Session* s = SessionOf(cinfo);
  (*cinfo->err->format_message)(cinfo, s->message);
  std::longjmp(s->jump, 1);
}

// Warnings are tolerated as browsers tolerate them, except running out of
// data: libjpeg would then fill the rest of the picture with grey.
void OnEmit(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) OnErrorExit(cinfo);
}

void OnProgress(j_common_ptr cinfo) {
  if (cinfo->is_decompressor &&
      reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans) {
    Session* s = SessionOf(cinfo);
    std::snprintf(s->message, sizeof s->message, "more than %d scans", kMaxScans);
    std::longjmp(s->jump, 1);
  }
}

int Begin(Session* s, const uint8_t* data, size_t size) {
  s->cinfo.err = jpeg_std_error(&s->err);
  s->err.error_exit = OnErrorExit;
  s->err.emit_message = OnEmit;
  if (setjmp(s->jump)) return -1;
  jpeg_create_decompress(&s->cinfo);
  s->progress.progress_monitor = OnProgress;
  s->cinfo.progress = &s->progress;
  jpeg_mem_src(&s->cinfo, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(&s->cinfo, TRUE) != JPEG_HEADER_OK) {
    std::snprintf(s->message, sizeof s->message, "no picture");
    return -1;
  }
  return 0;
}

// Starts the decompression into 4 bytes a pixel: RGBA, or CMYK for the
// files stored that way (converted after).
int Start(Session* s, int cmyk) {
  if (setjmp(s->jump)) return -1;
  s->cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&s->cinfo);
  if (s->cinfo.output_components != 4) {
    std::snprintf(s->message, sizeof s->message, "unexpected output layout");
    return -1;
  }
  return 0;
}

int ReadJpegRows(Session* s, uint8_t* out, size_t stride) {
  if (setjmp(s->jump)) return -1;
  while (s->cinfo.output_scanline < s->cinfo.output_height) {
    JSAMPROW row = out + size_t{s->cinfo.output_scanline} * stride;
    if (jpeg_read_scanlines(&s->cinfo, &row, 1) != 1) {
      std::snprintf(s->message, sizeof s->message, "no more rows");
      return -1;
    }
  }
  return 0;
}

// Owns one session; jpeg_destroy_decompress is safe on a zeroed struct too.
class JpegReader {
 public:
  explicit JpegReader(std::span<const uint8_t> data) : data_(data) {
    std::memset(&s_, 0, sizeof s_);
  }
  ~JpegReader() { jpeg_destroy_decompress(&s_.cinfo); }
  JpegReader(const JpegReader&) = delete;
  JpegReader& operator=(const JpegReader&) = delete;

  base::Result<Header> Info() {
    if (Begin(&s_, data_.data(), data_.size()) != 0) return Failure();
    Header header{Format::kJPEG, s_.cinfo.image_width, s_.cinfo.image_height};
    if (header.width == 0 || header.height == 0) {
      return base::Fail(CodecError(Format::kJPEG, "empty picture"));
    }
    return header;
  }

  base::Result<Image> Pixels(const Header& header) {
    const bool cmyk =
        s_.cinfo.jpeg_color_space == JCS_CMYK || s_.cinfo.jpeg_color_space == JCS_YCCK;
    if (Start(&s_, cmyk ? 1 : 0) != 0) return Failure();
    if (s_.cinfo.output_width != header.width || s_.cinfo.output_height != header.height) {
      return base::Fail(CodecError(Format::kJPEG, "output size differs from the header"));
    }
    auto image = Allocate(header);
    if (!image) return base::Fail(image.error());
    if (ReadJpegRows(&s_, image->rgba.data(), size_t{header.width} * 4) != 0) return Failure();
    if (cmyk) FromCMYK(&*image, s_.cinfo.saw_Adobe_marker != 0);
    return image;
  }

 private:
  // Adobe's files store CMYK inverted (0 is full ink); the others store it
  // plainly.
  static void FromCMYK(Image* image, bool inverted) {
    for (size_t i = 0; i < image->rgba.size(); i += 4) {
      uint8_t* p = image->rgba.data() + i;
      unsigned k = inverted ? p[3] : 255u - p[3];
      for (int c = 0; c < 3; ++c) {
        unsigned v = inverted ? p[c] : 255u - p[c];
        p[c] = static_cast<uint8_t>((v * k + 127) / 255);
      }
      p[3] = 255;
    }
  }

  std::unexpected<base::Error> Failure() const {
    return base::Fail(CodecError(Format::kJPEG, s_.message));
  }

  std::span<const uint8_t> data_;
  Session s_;
};

}  // namespace

base::Result<Header> JPEGHeader(std::span<const uint8_t> data) { return JpegReader(data).Info(); }

base::Result<Image> JPEGDecode(std::span<const uint8_t> data, const Limits& limits) {
  return DecodeWith<JpegReader>(data, limits);
}

}  // namespace tolv::imaging::detail
