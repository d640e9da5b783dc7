// The cross-built Windows libraries (scripts/windows-deps.sh), linked statically into one program
// and used under Wine the way Pictrel uses them: a prefix that fails here is never cached.
#include <curl/curl.h>
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <jpeglib.h>
#include <lcms2.h>
#include <libdeflate.h>
#include <libheif/heif.h>
#include <libimagequant.h>
#include <png.h>
#include <sodium.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <zlib.h>

#include <ImfArray.h>
#include <ImfRgbaFile.h>
#include <OpenEXRConfig.h>
#include <nlohmann/json.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Binary mode matters on Windows: a text stream would turn CR LF into LF and stop at a 0x1A byte,
// both of which occur in image data. A file that can't be opened throws, which GoogleTest reports
// as a failure of the running test.
std::vector<unsigned char> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The static is set by the first call, so the tests that write files share one directory for the
// life of the process. File names must therefore differ from test to test.
fs::path temp_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("pxl-probe-" + std::to_string(std::rand()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Rows run from the top with no padding, so px holds w * h * 4 bytes and pixel (x, y) starts at (y
// * w + x) * 4.
struct Rgba {
  int w = 0, h = 0;
  std::vector<unsigned char> px;  // RGBA, 8 bits
};

// Uses libpng's simplified API in its two steps. The format has to be set between them: it decides
// what PNG_IMAGE_SIZE returns and what the second step converts to, whatever the file's own colour
// type. A row stride of 0 means tightly packed rows, as Rgba expects.
Rgba decode_png(const std::vector<unsigned char>& file) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, file.data(), file.size())) throw std::runtime_error(img.message);
  img.format = PNG_FORMAT_RGBA;
  Rgba out{int(img.width), int(img.height), std::vector<unsigned char>(PNG_IMAGE_SIZE(img))};
  if (!png_image_finish_read(&img, nullptr, out.px.data(), 0, nullptr)) throw std::runtime_error(img.message);
  return out;
}

// The calls follow libjpeg's fixed order: the header first, then the output settings, then the
// start. The standard error handler ends the process on a fatal error, so there are no error
// returns to check here.
Rgba decode_jpeg(const std::vector<unsigned char>& file) {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&cinfo, TRUE);
  // A libjpeg-turbo extension that fills alpha with 255, so the result has the same layout as
  // decode_png's and the two can be compared byte by byte.
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  // The output size is valid only once decompression has started.
  Rgba out{int(cinfo.output_width), int(cinfo.output_height), {}};
  out.px.resize(size_t(out.w) * out.h * 4);
  // jpeg_read_scanlines advances output_scanline itself, which both ends the loop and picks the
  // next row's address.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.px.data() + size_t(cinfo.output_scanline) * out.w * 4;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

// Indexes b by a's size, so the caller must first check that both have the same dimensions. Alpha
// counts too: where both images are opaque it adds nothing to the sum, so a mean of 2.0 over four
// channels is about 2.67 per colour channel. Two empty images give NaN, which fails an EXPECT_LT.
double mean_abs_diff(const Rgba& a, const Rgba& b) {
  double sum = 0;
  for (size_t i = 0; i < a.px.size(); ++i) sum += std::abs(int(a.px[i]) - int(b.px[i]));
  return sum / double(a.px.size());
}

const fs::path repo_data = PROBE_REPO_DATA;
const fs::path probe_data = PROBE_DATA;

}  // namespace

TEST(Codecs, PngAndJpegDecodeToTheirReferences) {
  const fs::path png = repo_data / "png/image-rs-acid2.png";
  Rgba a = decode_png(read_file(png));
  Rgba ref = decode_png(read_file(png.string() + ".ref.png"));
  ASSERT_EQ(a.w, ref.w);
  ASSERT_EQ(a.h, ref.h);
  // PNG is lossless, so the pixels must match exactly.
  EXPECT_EQ(a.px, ref.px);

  const fs::path jpg = repo_data / "jpeg/image-rs-progressive-cat.jpg";
  Rgba j = decode_jpeg(read_file(jpg));
  Rgba jref = decode_png(read_file(jpg.string() + ".ref.png"));
  ASSERT_EQ(j.w, jref.w);
  ASSERT_EQ(j.h, jref.h);
  // JPEG decoders may round differently in the inverse transform and in chroma upsampling, so a
  // small mean difference is allowed.
  EXPECT_LT(mean_abs_diff(j, jref), 2.0);
}

TEST(Codecs, GifDecodes) {
  int err = 0;
  const std::string path = (repo_data / "gif/image-gif-beacon.gif").string();
  GifFileType* gif = DGifOpenFileName(path.c_str(), &err);
  ASSERT_NE(gif, nullptr) << GifErrorString(err);
  // Opening reads only the screen header; DGifSlurp goes through the remaining records, and
  // ImageCount is meaningful after it.
  EXPECT_EQ(DGifSlurp(gif), GIF_OK);
  EXPECT_GT(gif->ImageCount, 0);
  EXPECT_GT(gif->SWidth, 0);
  DGifCloseFile(gif, &err);
}

TEST(Codecs, WebpRoundTripsLosslesslyAndDemuxes) {
  const int w = 17, h = 9;
  std::vector<unsigned char> px(w * h * 4);
  // The product wraps at 256: byte 37 is 259, stored as 3. Alpha bytes sit at i = 4k + 3 and get
  // 28k + 21, which is odd and so never 0. That matters because this encoder may change the
  // colours of fully transparent pixels, and the exact comparison below would then fail.
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>(i * 7);
  uint8_t* out = nullptr;
  size_t n = WebPEncodeLosslessRGBA(px.data(), w, h, w * 4, &out);
  ASSERT_GT(n, 0u);
  int dw = 0, dh = 0;
  uint8_t* back = WebPDecodeRGBA(out, n, &dw, &dh);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(std::vector<unsigned char>(back, back + px.size()), px);
  // WebPData only points at the encoded bytes, so the demuxer has to be deleted before out is
  // freed.
  WebPData data{out, n};
  WebPDemuxer* demux = WebPDemux(&data);
  ASSERT_NE(demux, nullptr);
  EXPECT_EQ(WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH), uint32_t(w));
  WebPDemuxDelete(demux);
  WebPFree(back);
  WebPFree(out);
}

TEST(Codecs, TiffWritesAndReadsTheCodecsPictrelReads) {
  for (int compression : {COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE,
                          COMPRESSION_PACKBITS, COMPRESSION_JPEG, COMPRESSION_WEBP}) {
    SCOPED_TRACE(compression);
    ASSERT_TRUE(TIFFIsCODECConfigured(uint16_t(compression)));
    const std::string path = (temp_dir() / ("c" + std::to_string(compression) + ".tif")).string();
    const int w = 16, h = 8;
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    // All eight rows go into one strip, a height that also suits JPEG's 8-row blocks.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
    std::vector<unsigned char> row(w * 3, 200);
    for (int y = 0; y < h; ++y) ASSERT_EQ(TIFFWriteScanline(t, row.data(), uint32_t(y), 0), 1);
    // Closing writes out the pending strip and the directory; the file can't be read back before
    // that.
    TIFFClose(t);
    t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    std::vector<uint32_t> rgba(w * h);
    // This call puts the bottom row first by default, which makes no difference here because every
    // pixel has the same colour.
    ASSERT_TRUE(TIFFReadRGBAImage(t, w, h, rgba.data(), 0));
    // The tolerance is for the JPEG and WebP passes, which are lossy; the other codecs return
    // exactly 200.
    EXPECT_NEAR(int(TIFFGetR(rgba[5])), 200, 3);
    TIFFClose(t);
  }
}

TEST(Codecs, ExrRoundTripsHalfFloats) {
  const std::string path = (temp_dir() / "probe.exr").string();
  const int w = 8, h = 4;
  Imf::Array2D<Imf::Rgba> px(h, w);
  // These values are all exact in a 16-bit half float, which is why the checks below can use
  // equality: column 3 holds 0.25 * 3 = 0.75 in red.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) px[y][x] = Imf::Rgba(0.25f * x, 1.5f, -2.0f, 1.0f);
  {
    // The inner scope destroys the output object, which completes and closes the file before it is
    // opened for reading.
    Imf::RgbaOutputFile out(path.c_str(), w, h, Imf::WRITE_RGBA, 1, Imath::V2f(0, 0), 1,
                            Imf::INCREASING_Y, Imf::ZIP_COMPRESSION);
    // Strides are counted in pixels, not bytes: 1 to the next column, w to the next row.
    out.setFrameBuffer(&px[0][0], 1, w);
    out.writePixels(h);
  }
  Imf::RgbaInputFile in(path.c_str());
  Imf::Array2D<Imf::Rgba> back(h, w);
  in.setFrameBuffer(&back[0][0], 1, w);
  // Both ends of the range are inclusive, so 0 to h - 1 covers all four rows.
  in.readPixels(0, h - 1);
  EXPECT_EQ(float(back[2][3].r), 0.75f);
  EXPECT_EQ(float(back[1][1].b), -2.0f);
}

TEST(Codecs, HeifDecodesHevcAndAv1) {
  EXPECT_TRUE(heif_have_decoder_for_format(heif_compression_HEVC));
  EXPECT_TRUE(heif_have_decoder_for_format(heif_compression_AV1));
  // The program decodes AV1 with libaom when libheif has it (codecs/heif.cpp).
  const heif_decoder_descriptor* av1[8];
  // The return value is the number of entries filled, at most the 8 asked for, so the loop stays
  // inside the array.
  const int n = heif_get_decoder_descriptors(heif_compression_AV1, av1, 8);
  bool aom = false;
  for (int i = 0; i < n; ++i) aom |= std::string_view(heif_decoder_descriptor_get_id_name(av1[i])) == "aom";
  EXPECT_TRUE(aom) << "libheif has no libaom decoder";
  for (const char* name : {"gradient.heic", "gradient.avif"}) {
    SCOPED_TRACE(name);
    // The context reads from this buffer without copying it. Being declared before ctx, file is
    // destroyed after it; keep that order.
    auto file = read_file(probe_data / name);
    std::unique_ptr<heif_context, void (*)(heif_context*)> ctx(heif_context_alloc(), heif_context_free);
    ASSERT_EQ(heif_context_read_from_memory_without_copy(ctx.get(), file.data(), file.size(), nullptr).code,
              heif_error_Ok);
    heif_image_handle* handle = nullptr;
    ASSERT_EQ(heif_context_get_primary_image_handle(ctx.get(), &handle).code, heif_error_Ok);
    heif_image* img = nullptr;
    heif_error e = heif_decode_image(handle, &img, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr);
    ASSERT_EQ(e.code, heif_error_Ok) << e.message;
    int stride = 0;
    const uint8_t* p = heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
    EXPECT_EQ(heif_image_get_width(img, heif_channel_interleaved), 64);
    EXPECT_EQ(heif_image_get_height(img, heif_channel_interleaved), 48);
    // Red at the top, blue at the bottom.
    EXPECT_GT(p[0], 200);
    EXPECT_LT(p[2], 80);
    // Start of the last of the 48 rows. The step must be stride, which may be larger than the 64 *
    // 3 = 192 bytes of pixels in a row.
    const uint8_t* last = p + 47 * stride;
    EXPECT_LT(last[0], 80);
    EXPECT_GT(last[2], 200);
    heif_image_release(img);
    heif_image_handle_release(handle);
  }
}

// The tests' encoders (desktop/tests/heif/test_encoders.cpp registers them): what they write,
// the decoders read back.
TEST(Codecs, HeifTestEncodersWriteWhatTheDecodersRead) {
  for (heif_compression_format codec : {heif_compression_HEVC, heif_compression_AV1}) {
    SCOPED_TRACE(codec);
    ASSERT_TRUE(heif_have_encoder_for_format(codec));
    heif_image* img = nullptr;
    ASSERT_EQ(heif_image_create(64, 32, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img).code, heif_error_Ok);
    heif_image_add_plane(img, heif_channel_interleaved, 64, 32, 8);
    int stride = 0;
    uint8_t* p = heif_image_get_plane(img, heif_channel_interleaved, &stride);
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 64; ++x) {
        uint8_t* px = p + y * stride + x * 3;
        px[0] = 30, px[1] = 200, px[2] = 90;
      }
    std::unique_ptr<heif_context, void (*)(heif_context*)> ctx(heif_context_alloc(), heif_context_free);
    heif_encoder* enc = nullptr;
    ASSERT_EQ(heif_context_get_encoder_for_format(ctx.get(), codec, &enc).code, heif_error_Ok);
    heif_encoder_set_lossy_quality(enc, 90);
    heif_image_handle* handle = nullptr;
    // The first image encoded into a context becomes its primary image, which is what the reading
    // half asks for. The coded data belongs to the context, so the handle, encoder and source
    // image can be released before the file is written.
    heif_error e = heif_context_encode_image(ctx.get(), img, enc, nullptr, &handle);
    ASSERT_EQ(e.code, heif_error_Ok) << e.message;
    heif_image_handle_release(handle);
    heif_encoder_release(enc);
    heif_image_release(img);
    const std::string path = (temp_dir() / (codec == heif_compression_AV1 ? "t.avif" : "t.heic")).string();
    ASSERT_EQ(heif_context_write_to_file(ctx.get(), path.c_str()).code, heif_error_Ok);

    // A fresh context makes the pixels come from the written file rather than from the encoder's
    // state. handle and img are reused, their earlier objects having been released above.
    std::unique_ptr<heif_context, void (*)(heif_context*)> back(heif_context_alloc(), heif_context_free);
    ASSERT_EQ(heif_context_read_from_file(back.get(), path.c_str(), nullptr).code, heif_error_Ok);
    ASSERT_EQ(heif_context_get_primary_image_handle(back.get(), &handle).code, heif_error_Ok);
    ASSERT_EQ(heif_decode_image(handle, &img, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code,
              heif_error_Ok);
    const uint8_t* q = heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
    // The image is one flat colour, so its first pixel is enough; lossy coding and the colour
    // conversion account for the margin of 8.
    EXPECT_NEAR(q[0], 30, 8);
    EXPECT_NEAR(q[1], 200, 8);
    EXPECT_NEAR(q[2], 90, 8);
    heif_image_release(img);
    heif_image_handle_release(handle);
  }
}

TEST(Codecs, LcmsImagequantDeflateAndZlibWork) {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  cmsHTRANSFORM xf = cmsCreateTransform(srgb, TYPE_RGB_8, lab, TYPE_Lab_DBL, INTENT_PERCEPTUAL, 0);
  ASSERT_NE(xf, nullptr);
  const unsigned char white[3] = {255, 255, 255};
  // TYPE_Lab_DBL writes three doubles, the layout of cmsCIELab.
  cmsCIELab out{};
  cmsDoTransform(xf, white, &out, 1);
  EXPECT_NEAR(out.L, 100.0, 0.5);
  cmsDeleteTransform(xf);
  cmsCloseProfile(srgb);
  cmsCloseProfile(lab);

  std::vector<unsigned char> px(32 * 32 * 4);
  // i / 4 is the pixel number, so all four bytes of a pixel are equal and the image has five
  // distinct values: pixel 7 gives 7 % 5 * 60 = 120.
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>((i / 4) % 5 * 60);
  liq_attr* attr = liq_attr_create();
  // The image refers to px instead of copying it, so px must stay alive and unchanged until
  // liq_image_destroy. Gamma 0 selects the library's default.
  liq_image* img = liq_image_create_rgba(attr, px.data(), 32, 32, 0);
  liq_result* res = nullptr;
  ASSERT_EQ(liq_image_quantize(img, attr, &res), LIQ_OK);
  EXPECT_LE(liq_get_palette(res)->count, 256u);
  liq_result_destroy(res);
  liq_image_destroy(img);
  liq_attr_destroy(attr);

  std::string text(10000, 'p');
  libdeflate_compressor* c = libdeflate_alloc_compressor(12);
  // A buffer of this bound is large enough for any input of that length, so a result of 0 can't
  // mean lack of room.
  std::vector<unsigned char> packed(libdeflate_zlib_compress_bound(c, text.size()));
  size_t n = libdeflate_zlib_compress(c, text.data(), text.size(), packed.data(), packed.size());
  libdeflate_free_compressor(c);
  ASSERT_GT(n, 0u);
  std::string back(text.size(), '\0');
  // Goes in as the buffer's capacity and comes out as the length written. Unpacking with zlib what
  // libdeflate packed checks that the two agree on the format.
  uLongf back_len = uLongf(back.size());
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(back.data()), &back_len, packed.data(), uLong(n)), Z_OK);
  EXPECT_EQ(back, text);
}

TEST(Crypto, SodiumSignsAndVerifies) {
  // Returns 0 the first time and 1 if already initialised; only a negative value is a failure.
  ASSERT_GE(sodium_init(), 0);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  const std::string msg = "manifest";
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
  EXPECT_EQ(crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), pk), 0);
  // One flipped bit must be enough for the check to refuse the signature.
  sig[0] ^= 1;
  EXPECT_NE(crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), pk), 0);
}

namespace {

// libcurl may deliver a body in several pieces, hence the append. Returning anything but the
// number of bytes received would abort the transfer.
size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// GET through libcurl; the body, or the error.
std::string curl_get(const std::string& url, const std::string& ca_file = {}) {
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  // Callers recognise a failure by the leading "error", so a served body must not begin with that
  // word. An HTTP error status still counts as CURLE_OK and returns its body.
  return rc == CURLE_OK ? body : std::string("error: ") + curl_easy_strerror(rc);
}

}  // namespace

TEST(Network, CurlSpeaksSchannelAndFetchesFromALocalServer) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info->ssl_version, nullptr);
  EXPECT_NE(std::string(info->ssl_version).find("Schannel"), std::string::npos) << info->ssl_version;
  EXPECT_TRUE(info->features & CURL_VERSION_LIBZ);

  httplib::Server server;
  server.Get("/v", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(nlohmann::json{{"heif", heif_get_version()}}.dump(), "application/json");
  });
  // The socket is bound and listening before the thread starts, so a request sent early waits in
  // the queue instead of being refused.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread t([&] { server.listen_after_bind(); });
  const std::string body = curl_get("http://127.0.0.1:" + std::to_string(port) + "/v");
  // Stop and join come before the assertions: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable terminates the program.
  server.stop();
  t.join();
  ASSERT_EQ(body.rfind("error", 0), std::string::npos) << body;
  EXPECT_EQ(nlohmann::json::parse(body)["heif"], heif_get_version());
}

namespace {

// A self-signed certificate for localhost (its own authority), written as PEM files. Version 3:
// GnuTLS, under Wine's Schannel, refuses extensions in a version 1 certificate.
void make_certificate(const std::string& cert_path, const std::string& key_path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  // Points into the certificate, so adding an entry changes x directly and the name isn't freed
  // separately. Using it as issuer too makes the certificate self-signed.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // Adds a copy, so ext still has to be freed here.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers every field set above, so signing must come last.
  X509_sign(x, key, EVP_sha256());
  FILE* f = std::fopen(cert_path.c_str(), "wb");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(key_path.c_str(), "wb");
  // With no cipher given, the key is written unencrypted and the server can load it without a
  // password.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
}

}  // namespace

// The tests' HTTPS servers (cpp-httplib over OpenSSL) against libcurl over Schannel, trusting
// an authority of the test's own. Two things found here: libcurl 7.88's own check of the name
// (used whenever CURLOPT_CAINFO is set) matches DNS names only, so the certificate names
// "localhost"; and Wine's Schannel accepts any certificate when libcurl leaves the check to it
// (no CURLOPT_CAINFO), where Windows would refuse an unknown authority, so that is not asserted.
TEST(Network, CurlOverSchannelTrustsOnlyTheGivenAuthority) {
  const std::string cert = (temp_dir() / "server.pem").string();
  const std::string key = (temp_dir() / "server.key").string();
  const std::string other = (temp_dir() / "other.pem").string();
  make_certificate(cert, key);
  // Same subject and serial number as the first certificate but a different key, so a refusal
  // can't be put down to a different name.
  make_certificate(other, (temp_dir() / "other.key").string());
  httplib::SSLServer server(cert.c_str(), key.c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread t([&] { server.listen_after_bind(); });
  const std::string url = "https://localhost:" + std::to_string(port) + "/hello";
  const std::string trusted = curl_get(url, cert);
  // The same URL has just been fetched with the right authority, so the server is known to answer
  // and only the CA file differs.
  const std::string untrusted = curl_get(url, other);
  server.stop();
  t.join();
  EXPECT_EQ(trusted, "hi");
  EXPECT_EQ(untrusted.rfind("error", 0), 0u) << untrusted;
}
