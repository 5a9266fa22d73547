#include "tolvane/capture/frame_pipeline.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

extern "C" {
#include <jpeglib.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>

namespace tolvane::capture {

namespace {

// Colours as BGRX bytes.
struct Bgr {
  std::uint8_t b, g, r;
};
constexpr Bgr kArrowFill{255, 250, 250};     // RGB (250, 250, 255)
constexpr Bgr kOutline{18, 10, 8};           // RGB (8, 10, 18)
constexpr Bgr kHotSpotFill{255, 237, 120};   // RGB (120, 237, 255)

inline void put(const Image& img, int x, int y, Bgr c) {
  std::uint8_t* p = img.row(y) + x * 4;
  p[0] = c.b;
  p[1] = c.g;
  p[2] = c.r;
}

// Point-in-polygon (even-odd) for a point given in continuous coordinates.
bool inside_polygon(const double (*pts)[2], int n, double x, double y) {
  bool in = false;
  for (int i = 0, j = n - 1; i < n; j = i++) {
    double xi = pts[i][0], yi = pts[i][1], xj = pts[j][0], yj = pts[j][1];
    if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) in = !in;
  }
  return in;
}

double distance_to_segment(double px, double py, double ax, double ay, double bx, double by) {
  double dx = bx - ax, dy = by - ay;
  double len2 = dx * dx + dy * dy;
  double t = len2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / len2 : 0.0;
  t = std::clamp(t, 0.0, 1.0);
  double cx = ax + t * dx - px, cy = ay + t * dy - py;
  return std::sqrt(cx * cx + cy * cy);
}

}  // namespace

platform::Rect pointer_box(Point hot) { return platform::Rect{hot.x - 3, hot.y - 3, 31, 38}; }

platform::Rect draw_pointer(const Image& img, Point hot) {
  platform::Rect box = pointer_box(hot);
  int x0 = std::max(0, box.left), y0 = std::max(0, box.top);
  int x1 = std::min(img.width, box.left + box.width), y1 = std::min(img.height, box.top + box.height);
  if (x0 >= x1 || y0 >= y1) return platform::Rect{};
  // Pixel (i, j) covers the unit square from (i, j); shapes are tested at pixel centres. The
  // 2-pixel outline is everything within one pixel of the closed line, which also rounds the
  // joints.
  double pts[7][2];
  for (int i = 0; i < 7; ++i) {
    pts[i][0] = hot.x + kPointerArrow[i].x;
    pts[i][1] = hot.y + kPointerArrow[i].y;
  }
  const double cx = hot.x + 1.0, cy = hot.y + 1.0;  // circle of the box (x-2, y-2)..(x+3, y+3)
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      double px = x + 0.5, py = y + 0.5;
      double d = 1e9;
      for (int i = 0; i < 7; ++i) {
        int j = (i + 1) % 7;
        d = std::min(d, distance_to_segment(px, py, pts[i][0], pts[i][1], pts[j][0], pts[j][1]));
      }
      if (d <= 1.0) put(img, x, y, kOutline);
      else if (inside_polygon(pts, 7, px, py)) put(img, x, y, kArrowFill);
      double r = std::hypot(px - cx, py - cy);
      if (r <= 2.0) put(img, x, y, kHotSpotFill);
      else if (r <= 3.0) put(img, x, y, kOutline);
    }
  }
  return platform::Rect{x0, y0, x1 - x0, y1 - y0};
}

void scaled_size(int width, int height, int max_width, int& out_width, int& out_height) {
  if (width <= max_width) {
    out_width = width;
    out_height = height;
    return;
  }
  out_width = max_width;
  out_height = std::max<long long>(1, static_cast<long long>(height) * max_width / width);
}

std::uint64_t frame_digest(const std::uint8_t* data, std::size_t size) {
  // Word-at-a-time multiply-xorshift; plenty to tell two encoded frames apart.
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (size * 0xFF51AFD7ED558CCDull);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, data + i, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, data + i, size - i);
  h = (h ^ tail) * 0x94D049BB133111EBull;
  h ^= h >> 29;
  return h;
}

struct FrameEncoder::Impl {
  int max_width;
  int quality;

  // libjpeg state, set up once.
  jpeg_compress_struct cinfo{};
  struct ErrorMgr {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
  } err{};
  jpeg_destination_mgr dest{};
  std::vector<std::uint8_t>* out = nullptr;

  // Scaling state.
  SwsContext* sws = nullptr;
  int sws_in_w = 0, sws_in_h = 0, sws_out_w = 0, sws_out_h = 0;
  std::vector<std::uint8_t> planes[3];
  int plane_stride[3] = {0, 0, 0};
  int plane_rows[3] = {0, 0, 0};

  std::vector<JSAMPROW> rows;
  std::vector<std::uint8_t> saved;  // pixels under the pointer

  Impl(int mw, int q) : max_width(mw), quality(q) {
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = [](j_common_ptr c) {
      auto* e = reinterpret_cast<ErrorMgr*>(c->err);
      (*c->err->format_message)(c, e->message);
      std::longjmp(e->jump, 1);
    };
    err.pub.output_message = [](j_common_ptr) {};
    jpeg_create_compress(&cinfo);
    dest.init_destination = [](j_compress_ptr c) {
      auto* self = static_cast<Impl*>(c->client_data);
      self->out->resize(std::max<std::size_t>(self->out->capacity(), 64 * 1024));
      c->dest->next_output_byte = self->out->data();
      c->dest->free_in_buffer = self->out->size();
    };
    dest.empty_output_buffer = [](j_compress_ptr c) -> boolean {
      auto* self = static_cast<Impl*>(c->client_data);
      std::size_t used = self->out->size();
      self->out->resize(used * 2);
      c->dest->next_output_byte = self->out->data() + used;
      c->dest->free_in_buffer = self->out->size() - used;
      return TRUE;
    };
    dest.term_destination = [](j_compress_ptr c) {
      auto* self = static_cast<Impl*>(c->client_data);
      self->out->resize(self->out->size() - c->dest->free_in_buffer);
    };
    cinfo.dest = &dest;
    cinfo.client_data = this;
  }

  ~Impl() {
    jpeg_destroy_compress(&cinfo);
    if (sws) sws_freeContext(sws);
  }

  bool prepare_scaler(int in_w, int in_h, int out_w, int out_h, std::string& error) {
    if (sws && in_w == sws_in_w && in_h == sws_in_h && out_w == sws_out_w && out_h == sws_out_h)
      return true;
    if (sws) sws_freeContext(sws);
    sws = sws_getContext(in_w, in_h, AV_PIX_FMT_BGR0, out_w, out_h, AV_PIX_FMT_YUV420P,
                         SWS_LANCZOS | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, nullptr, nullptr,
                         nullptr);
    if (!sws) {
      error = "cannot set up scaling from " + std::to_string(in_w) + "x" + std::to_string(in_h);
      return false;
    }
    // JPEG (JFIF) wants full-range BT.601 YCbCr.
    const int* coeffs = sws_getCoefficients(SWS_CS_ITU601);
    sws_setColorspaceDetails(sws, coeffs, 1, coeffs, 1, 0, 1 << 16, 1 << 16);
    sws_in_w = in_w;
    sws_in_h = in_h;
    sws_out_w = out_w;
    sws_out_h = out_h;
    // libjpeg reads whole 16x16 MCUs: planes padded to multiples of 16 (luma) and 8 (chroma).
    int luma_w = (out_w + 15) / 16 * 16, luma_h = (out_h + 15) / 16 * 16;
    plane_stride[0] = luma_w;
    plane_rows[0] = luma_h;
    plane_stride[1] = plane_stride[2] = luma_w / 2;
    plane_rows[1] = plane_rows[2] = luma_h / 2;
    for (int i = 0; i < 3; ++i)
      planes[i].assign(static_cast<std::size_t>(plane_stride[i]) * plane_rows[i], 0);
    return true;
  }

  // Copies the last real column and row of each plane into the padding, so that edge blocks
  // do not ring against black.
  void pad_planes(int out_w, int out_h) {
    int w[3] = {out_w, (out_w + 1) / 2, (out_w + 1) / 2};
    int h[3] = {out_h, (out_h + 1) / 2, (out_h + 1) / 2};
    for (int p = 0; p < 3; ++p) {
      std::uint8_t* base = planes[p].data();
      int stride = plane_stride[p];
      if (w[p] < stride)
        for (int y = 0; y < h[p]; ++y) {
          std::uint8_t* row = base + static_cast<std::size_t>(y) * stride;
          std::memset(row + w[p], row[w[p] - 1], stride - w[p]);
        }
      for (int y = h[p]; y < plane_rows[p]; ++y)
        std::memcpy(base + static_cast<std::size_t>(y) * stride,
                    base + static_cast<std::size_t>(h[p] - 1) * stride, stride);
    }
  }

  void set_common(int w, int h) {
    cinfo.image_width = w;
    cinfo.image_height = h;
  }

  // The two libjpeg runs live in functions without C++ objects that need unwinding, so that
  // longjmp from the error handler is safe.
  bool encode_bgrx(const Image& img, std::vector<std::uint8_t>& jpeg) {
    out = &jpeg;
    rows.resize(img.height);
    for (int y = 0; y < img.height; ++y) rows[y] = img.row(y);
    if (setjmp(err.jump)) {
      jpeg_abort_compress(&cinfo);
      return false;
    }
    set_common(img.width, img.height);
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_EXT_BGRX;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.optimize_coding = TRUE;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height)
      jpeg_write_scanlines(&cinfo, rows.data() + cinfo.next_scanline,
                           cinfo.image_height - cinfo.next_scanline);
    jpeg_finish_compress(&cinfo);
    return true;
  }

  bool encode_yuv420(int w, int h, std::vector<std::uint8_t>& jpeg) {
    out = &jpeg;
    rows.resize(16 + 8 + 8);
    if (setjmp(err.jump)) {
      jpeg_abort_compress(&cinfo);
      return false;
    }
    set_common(w, h);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&cinfo);
    jpeg_set_colorspace(&cinfo, JCS_YCbCr);
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.optimize_coding = TRUE;
    cinfo.raw_data_in = TRUE;
    cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 2;
    cinfo.comp_info[1].h_samp_factor = cinfo.comp_info[1].v_samp_factor = 1;
    cinfo.comp_info[2].h_samp_factor = cinfo.comp_info[2].v_samp_factor = 1;
    jpeg_start_compress(&cinfo, TRUE);
    JSAMPARRAY arrays[3] = {rows.data(), rows.data() + 16, rows.data() + 24};
    for (int y = 0; y < plane_rows[0]; y += 16) {
      for (int i = 0; i < 16; ++i)
        arrays[0][i] = planes[0].data() + static_cast<std::size_t>(y + i) * plane_stride[0];
      for (int i = 0; i < 8; ++i) {
        std::size_t r = static_cast<std::size_t>(y / 2 + i);
        arrays[1][i] = planes[1].data() + r * plane_stride[1];
        arrays[2][i] = planes[2].data() + r * plane_stride[2];
      }
      jpeg_write_raw_data(&cinfo, arrays, 16);
    }
    jpeg_finish_compress(&cinfo);
    return true;
  }
};

FrameEncoder::FrameEncoder(int max_width, int quality)
    : impl_(std::make_unique<Impl>(max_width, quality)) {}
FrameEncoder::~FrameEncoder() = default;

bool FrameEncoder::encode(const Image& img, std::optional<Point> hot, std::string& error) {
  Impl& m = *impl_;
  // Keep the pixels under the pointer so the grab can be restored afterwards: the capture thread
  // compares each grab with the previous one and must see the screen, not our drawing.
  platform::Rect touched{};
  if (hot) {
    platform::Rect box = pointer_box(*hot);
    int x0 = std::max(0, box.left), y0 = std::max(0, box.top);
    int x1 = std::min(img.width, box.left + box.width);
    int y1 = std::min(img.height, box.top + box.height);
    if (x0 < x1 && y0 < y1) {
      touched = platform::Rect{x0, y0, x1 - x0, y1 - y0};
      m.saved.resize(static_cast<std::size_t>(touched.width) * touched.height * 4);
      for (int y = 0; y < touched.height; ++y)
        std::memcpy(m.saved.data() + static_cast<std::size_t>(y) * touched.width * 4,
                    img.row(y0 + y) + x0 * 4, static_cast<std::size_t>(touched.width) * 4);
      draw_pointer(img, *hot);
    }
  }
  auto restore = [&] {
    for (int y = 0; y < touched.height; ++y)
      std::memcpy(img.row(touched.top + y) + touched.left * 4,
                  m.saved.data() + static_cast<std::size_t>(y) * touched.width * 4,
                  static_cast<std::size_t>(touched.width) * 4);
  };

  int w = 0, h = 0;
  scaled_size(img.width, img.height, m.max_width, w, h);
  bool ok;
  if (w == img.width && h == img.height) {
    ok = m.encode_bgrx(img, jpeg_);
  } else {
    if (!m.prepare_scaler(img.width, img.height, w, h, error)) {
      restore();
      return false;
    }
    const std::uint8_t* src[4] = {img.data, nullptr, nullptr, nullptr};
    int src_stride[4] = {img.stride, 0, 0, 0};
    std::uint8_t* dst[4] = {m.planes[0].data(), m.planes[1].data(), m.planes[2].data(), nullptr};
    int dst_stride[4] = {m.plane_stride[0], m.plane_stride[1], m.plane_stride[2], 0};
    int produced = sws_scale(m.sws, src, src_stride, 0, img.height, dst, dst_stride);
    restore();
    touched = {};
    if (produced != h) {
      error = "scaling failed";
      return false;
    }
    m.pad_planes(w, h);
    ok = m.encode_yuv420(w, h, jpeg_);
  }
  restore();
  if (!ok) {
    error = std::string("JPEG encoding failed: ") + m.err.message;
    return false;
  }
  out_w_ = w;
  out_h_ = h;
  return true;
}

}  // namespace tolvane::capture
