// Decoding frames back to pixels, for tests and benchmarks only.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

namespace tolvane::capture::testing {

// Pixels are stored row by row with no padding between rows.
struct Rgb {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> px;  // RGB, 3 bytes per pixel
  const std::uint8_t* at(int x, int y) const {
    // Offset (y * width + x) * 3, with no bounds check; for example, width 4 at (1, 2) gives byte
    // 27.
    return px.data() + (static_cast<std::size_t>(y) * width + x) * 3;
  }
};

inline bool decode_jpeg(const std::uint8_t* data, std::size_t size, Rgb& out) {
  struct Err {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
  } err{};
  jpeg_decompress_struct d{};
  d.err = jpeg_std_error(&err.pub);
  // Replaces libjpeg's default exit on error with a jump back to the setjmp below, which destroys
  // the decompressor and returns false.
  err.pub.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<Err*>(c->err)->jump, 1); };
  // Warnings are silenced.
  err.pub.output_message = [](j_common_ptr) {};
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, data, size);
  jpeg_read_header(&d, TRUE);
  // RGB output is requested whatever the file's colour space, so each row fits the 3 bytes per
  // pixel that px was sized for.
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  out.width = static_cast<int>(d.output_width);
  out.height = static_cast<int>(d.output_height);
  out.px.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  while (d.output_scanline < d.output_height) {
    // Each scanline is decoded straight into its own row of px.
    JSAMPROW r = out.px.data() + static_cast<std::size_t>(d.output_scanline) * out.width * 3;
    jpeg_read_scanlines(&d, &r, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return true;
}

inline bool decode_jpeg(const std::string& bytes, Rgb& out) {
  return decode_jpeg(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), out);
}

}  // namespace tolvane::capture::testing
