// The HTTP client against local servers: streaming, redirects, TLS verification, time limit,
// status texts, short and broken bodies; and the digest and signature helpers.
#include <gtest/gtest.h>

#include <thread>

#include "net_test_support.hpp"
#include "release_signing.hpp"
#include "util/release_key.hpp"
#include "util/digest.hpp"
#include "util/http_client.hpp"
#include "util/service_addresses.hpp"

namespace pxl {
namespace {

using namespace std::chrono_literals;

// Checks with EXPECT because gtest's ASSERT macros return nothing and so can't be used in a
// function that returns a value.
std::shared_ptr<HttpClient> client() {
  auto c = HttpClient::create();
  EXPECT_TRUE(c.has_value());
  return *c;
}

// Runs a streamed GET, collecting the head and the chunks.
struct Fetched {
  // Holds an error only when the transfer itself failed; a body cut short or a stop by a callback
  // is still a value, told apart by its flags.
  std::expected<HttpOutcome, std::string> outcome;
  // Stays empty when no final response arrived, so tests check it before reading the status.
  std::optional<HttpHead> head;
  std::string body;
  size_t chunks = 0;
};

// Both callbacks write into the local result by reference and return true to let the transfer go
// on. They also check the order callers may count on: one head, then the chunks. A head reported
// for a redirect as well as for the final answer would fail here.
Fetched fetch(const HttpClient& c, const std::string& url, HttpOptions options = {}) {
  Fetched f;
  f.outcome = c.get(
      url, options,
      [&](const HttpHead& h) {
        EXPECT_FALSE(f.head.has_value()) << "head reported twice";
        EXPECT_EQ(f.chunks, 0u) << "head after a chunk";
        f.head = h;
        return true;
      },
      [&](std::string_view chunk) {
        ++f.chunks;
        f.body.append(chunk);
        return true;
      });
  return f;
}

TEST(HttpClient, StreamsTheFinalResponseAfterRedirects) {
  test::LocalServer server(true);
  // 3 MiB of 'x' with a letter at each 4096th byte: offset 0 gets 'a', offset 4096 gets 'o' (4096
  // % 26 = 14), offset 8192 gets 'c'. Pieces joined in the wrong order can then show up in the
  // comparison, which a body of one repeated letter would hide.
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  server.http().Get("/start", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/next", 302);
  });
  server.http().Get("/next", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/file", 301);
  });
  server.http().Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  auto c = client();
  c->trust_extra_ca(platform::path_bytes(test::test_tls().ca));
  Fetched f = fetch(*c, server.url("/start"));
  ASSERT_TRUE(f.outcome.has_value()) << f.outcome.error();
  EXPECT_FALSE(f.outcome->cut_short);
  ASSERT_TRUE(f.head.has_value());
  EXPECT_EQ(f.head->status, 200);
  EXPECT_EQ(f.head->reason, "OK");
  EXPECT_EQ(f.head->content_length, big.size());
  EXPECT_EQ(f.body, big);
  EXPECT_GT(f.chunks, 1u);  // handed over piece by piece, not whole
  // The server lists each hop, so the redirected requests must carry the program's name too, not
  // just the first.
  for (auto& r : server.seen()) EXPECT_EQ(r.user_agent, test::EXPECTED_USER_AGENT);
}

TEST(HttpClient, VerifiesCertificates) {
  test::LocalServer server(true);
  server.http().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secret", "text/plain");
  });
  // Trusting another authority, the server's certificate is not trusted.
  auto c = client();
  c->trust_extra_ca(platform::path_bytes(test::test_tls().other));
  auto refused = c->get_body(server.url("/x"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().empty());
  // The handshake fails before any HTTP is sent, so the server's pre-routing handler has recorded
  // nothing.
  EXPECT_EQ(server.count("/x"), 0u);
  // With the server's authority the same request goes through; an address the certificate does
  // not name is still refused.
  c->trust_extra_ca(platform::path_bytes(test::test_tls().ca));
  auto ok = c->get_body(server.url("/x"));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->body, "secret");
  // The server listens on this very address, so the connection succeeds and only the name check
  // can refuse it: the certificate names "localhost" and no address.
  const std::string by_address = "https://127.0.0.1:" + std::to_string(server.port()) + "/x";
  EXPECT_FALSE(c->get_body(by_address).has_value());
  // Only the accepted request arrived; the one by address ended in the handshake.
  EXPECT_EQ(server.count("/x"), 1u);
}

TEST(HttpClient, WithoutAnExtraAuthorityTheSystemsStoreDecides) {
  if (test::running_under_wine()) GTEST_SKIP() << test::WINE_TRUSTS_EVERY_SERVER;
  test::LocalServer server(true);
  server.http().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secret", "text/plain");
  });
  auto refused = client()->get_body(server.url("/x"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().empty());
  EXPECT_EQ(server.count("/x"), 0u);
}

// An error status is an answer, not a failed transfer: get_body returns a value with the status,
// reason and body, and the caller has to look at the status.
TEST(HttpClient, StatusAndReasonOfAnyAnswer) {
  test::LocalServer server;
  server.http().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("{\"message\":\"Not Found\"}", "application/json");
  });
  server.http().Get("/limited", [](const httplib::Request&, httplib::Response& res) {
    res.status = 429;
    res.set_content("slow down", "text/plain");
  });
  auto c = client();
  auto missing = c->get_body(server.url("/missing"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->head.status, 404);
  EXPECT_EQ(missing->head.reason, "Not Found");
  EXPECT_EQ(missing->body, "{\"message\":\"Not Found\"}");
  auto limited = c->get_body(server.url("/limited"));
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(limited->head.reason, "Too Many Requests");
  EXPECT_EQ(http_reason_phrase(503), "Service Unavailable");
  // A code without a standard phrase gives empty text rather than a made-up one.
  EXPECT_EQ(http_reason_phrase(299), "");
}

TEST(HttpClient, ShortBodiesAndBrokenConnections) {
  test::LocalServer server;
  // Declares 1000 bytes, sends 400, then closes cleanly.
  server.http().Get("/short", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/octet-stream",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               // The first call, at offset 0, sends 400 bytes; the second comes
                               // with offset 400 and returns false, which makes httplib give up
                               // the response with 600 bytes still owed.
                               if (offset >= 400) return false;
                               std::string part(400, 'a');
                               sink.write(part.data(), part.size());
                               return true;
                             });
  });
  // No declared length; the chunked body stops without its last chunk.
  server.http().Get("/broken", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [sent = 0](size_t, httplib::DataSink& sink) mutable {
                                       // The counter belongs to the lambda made for this request,
                                       // so each request gets one 400-byte chunk before the
                                       // provider fails.
                                       if (sent++ > 0) return false;
                                       std::string part(400, 'b');
                                       sink.write(part.data(), part.size());
                                       return true;
                                     });
  });
  auto c = client();
  Fetched shortened = fetch(*c, server.url("/short"));
  ASSERT_TRUE(shortened.outcome.has_value()) << shortened.outcome.error();
  // A body shorter than its declared length is reported by get as a value with cut_short set,
  // leaving the decision to the caller, who has the 400 bytes already. get_body has no such flag
  // to pass on and returns an error instead.
  EXPECT_TRUE(shortened.outcome->cut_short);
  EXPECT_EQ(shortened.head->content_length, 1000u);
  EXPECT_EQ(shortened.body.size(), 400u);
  EXPECT_FALSE(c->get_body(server.url("/short")).has_value());

  Fetched broken = fetch(*c, server.url("/broken"));
  // Without a declared length only the last chunk marks the end, so its absence is an error even
  // from get.
  ASSERT_FALSE(broken.outcome.has_value());
  EXPECT_FALSE(broken.outcome.error().empty());
}

TEST(HttpClient, TimeLimitStopsAStalledBodyAndCallbacksCanStop) {
  test::LocalServer server;
  server.http().Get("/stall", [](const httplib::Request&, httplib::Response& res) {
    // Sends one byte about every 200 ms and never ends the body.
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      sink.write("x", 1);
      std::this_thread::sleep_for(200ms);
      return true;
    });
  });
  auto c = client();
  // Data keeps arriving well within each second, so only a limit on the whole transfer can end
  // this one; a limit on silence alone would not.
  auto limited = c->get_body(server.url("/stall"), HttpOptions{1s});
  ASSERT_FALSE(limited.has_value());
  EXPECT_NE(limited.error().find("timed out"), std::string::npos) << limited.error();

  size_t chunks = 0;
  auto stopped = c->get(
      server.url("/stall"), {}, [](const HttpHead&) { return true; },
      [&](std::string_view) { return ++chunks < 2; });
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_TRUE(stopped->stopped);
  EXPECT_EQ(chunks, 2u);
}

TEST(HttpClient, RefusedConnectionIsTheClientsText) {
  auto c = client();
  // Relies on nothing listening on port 9 of this machine.
  auto r = c->get_body("http://127.0.0.1:9/x");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("127.0.0.1"), std::string::npos) << r.error();
  EXPECT_FALSE(c->get_body("ftp://127.0.0.1:9/x").has_value());
}

TEST(ServiceAddresses, EachCanBePointedElsewhere) {
  // Each system's releases have a manifest of their own: the Debian package's on Linux, the
  // installer's on Windows.
#ifdef _WIN32
  const std::string manifest = "/pxl/latest.json";
#else
  const std::string manifest = "/pxl/linux/latest.json";
#endif
  test::ScopedEnv env;
  // Cleared first, so that values set outside the test can't hide the defaults. The later changes
  // take effect within the same process, so the addresses must not be remembered from the first
  // call.
  env.unset("PXL_DOWNLOAD_HOST");
  env.unset("PXL_RELEASES_API");
  env.unset("PXL_UPDATE_URL");
  EXPECT_EQ(download_host(), "https://dl.torvane.com");
  EXPECT_EQ(releases_api(), "https://api.github.com");
  EXPECT_EQ(update_manifest_url(), "https://dl.torvane.com" + manifest);
  // The closing slash has to be dropped, or the manifest address below would contain "8080//pxl".
  env.set("PXL_DOWNLOAD_HOST", "http://127.0.0.1:8080/");
  env.set("PXL_RELEASES_API", "http://127.0.0.1:8081");
  EXPECT_EQ(download_host(), "http://127.0.0.1:8080");
  EXPECT_EQ(releases_api(), "http://127.0.0.1:8081");
  EXPECT_EQ(update_manifest_url(), "http://127.0.0.1:8080" + manifest);
  // Takes precedence over the download host, which is still set, and is used whole, with no
  // manifest path added.
  env.set("PXL_UPDATE_URL", "http://127.0.0.1:9000/m.json");
  EXPECT_EQ(update_manifest_url(), "http://127.0.0.1:9000/m.json");
}

TEST(Digest, Sha256Base64AndSignatures) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Feeding the text in pieces must give the same digest as hashing it at once, wherever it is
  // split.
  Sha256 streamed;
  streamed.update("a");
  streamed.update("bc");
  EXPECT_EQ(streamed.finish_hex(), sha256_hex("abc"));
  EXPECT_EQ(base64_encode("hello"), "aGVsbG8=");
  EXPECT_EQ(base64_decode("aGVsbG8="), "hello");
  EXPECT_FALSE(base64_decode("aGVsbG8").has_value());   // padding required
  EXPECT_FALSE(base64_decode("aGVs bG8=").has_value());  // no blanks
  EXPECT_FALSE(base64_decode("aGVsbG8_").has_value());   // not the URL alphabet

  auto kp = release::make_key_pair();
  auto sig = release::sign_text(kp.secret_b64, "PXL-RELEASE|1.2.0|abc");
  ASSERT_TRUE(sig.has_value());
  // An Ed25519 signature is 64 bytes, and base64 turns each started group of 3 into 4 characters:
  // 22 groups make 88.
  EXPECT_EQ(sig->size(), 88u);
  EXPECT_TRUE(ed25519_verify(kp.public_b64, "PXL-RELEASE|1.2.0|abc", *sig));
  EXPECT_FALSE(ed25519_verify(kp.public_b64, "PXL-RELEASE|1.2.1|abc", *sig));
  EXPECT_FALSE(ed25519_verify(release::make_key_pair().public_b64, "PXL-RELEASE|1.2.0|abc", *sig));
  // Decodes to 3 bytes instead of the 32 of a public key; the answer is a plain false.
  EXPECT_FALSE(ed25519_verify("AAAA", "PXL-RELEASE|1.2.0|abc", *sig));
  EXPECT_EQ(release::public_key_of(kp.secret_b64), kp.public_b64);
  // The compiled-in key is a well-formed public key of 44 base64 characters.
  EXPECT_EQ(release_key().size(), 44u);
  // 32 bytes make 11 groups of 4 characters, the 44 checked above; decoding also proves that the
  // characters and padding are valid.
  EXPECT_EQ(base64_decode(release_key())->size(), 32u);
  EXPECT_EQ(RELEASE_TAG.size(), 12u);
  EXPECT_EQ(ENGINE_TAG.size(), 12u);
  EXPECT_EQ(RELEASE_TAG.back(), '|');
}

}  // namespace
}  // namespace pxl
