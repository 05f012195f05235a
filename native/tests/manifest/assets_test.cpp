/*
 * Checks how a request path becomes an embedded asset, how the script hashes reach the security
 * policy, and what the built-in configuration says. The lookup tests run on a small table made
 * here from compressed strings, so each step of the path fallback has a key to hit; the embedded
 * table is then checked for the properties a served page depends on. The hashes link the two
 * halves: the table lists them per page, and csp_with_scripts turns such a list into script-src.
 * The last tests cover the configured window, the version and version parsing.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manifest/assets.hpp"
#include "manifest/config.hpp"
#include "manifest/context.hpp"
#include "manifest/version.hpp"

namespace quillory {
namespace {

// Compresses a string into the form the table stores. The size variable goes in as the buffer's
// capacity and comes back as the number of bytes written, so the buffer has to be cut to it
// afterwards. The check is an EXPECT because an ASSERT cannot be used in a function that returns a
// value.
std::vector<std::uint8_t> pack(const std::string& text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// Owns everything its table refers to. The assets point into blobs and the page entry is a span
// over page, so these vectors must stay as they are while the table is in use. A copied Fixture
// would still refer to the original's data.
struct Fixture {
  std::vector<std::vector<std::uint8_t>> blobs;
  std::vector<EmbeddedAsset> assets;
  std::vector<std::string_view> global{"'sha256-A'", "'sha256-B'"};
  std::vector<std::string_view> page{"'sha256-P1'", "'sha256-P2'"};
  std::vector<PageHashes> pages;
  AssetTable table;

  // Without the index, the table lacks the file that unknown paths fall back to; the hash entry
  // for that page stays in either case.
  explicit Fixture(bool with_index = true) {
    std::vector<std::string> keys{"/about.html",      "/assets/app.js", "/assets/app.js.map",
                                  "/docs/index.html", "/index.html",    "/a b.txt"};
    // The table is built in ascending key order, the same order the embedded table is checked for
    // below.
    std::sort(keys.begin(), keys.end());
    keys_ = keys;
    for (const auto& k : keys_) {
      if (!with_index && k == "/index.html") continue;
      blobs.push_back(pack("content of " + k));
    }
    // Counts blobs, not keys: a skipped key has no blob, so indexing by the key's position would
    // pair the later keys with the wrong contents.
    std::size_t i = 0;
    for (const auto& k : keys_) {
      if (!with_index && k == "/index.html") continue;
      assets.push_back({k, blobs[i].data(), blobs[i].size()});
      ++i;
    }
    pages.push_back({"/index.html", std::span<const std::string_view>(page)});
    table = {assets, global, pages};
  }

 private:
  std::vector<std::string> keys_;
};

// A path is tried as it stands, then with ".html" or "/index.html" added, and ends at the page if
// nothing matches. For "/docs/" the slash goes first, "/docs" is no key, and "/docs/index.html" is
// found. Query and fragment are cut off. A ".." is not resolved, even where the result would
// exist: "/assets/../assets/app.js" gives the page.
TEST(AssetLookup, RequestPathsResolveThroughTheFallbackChain) {
  Fixture f;
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/settings", "/index.html"},    // no file of its own: the page
      {"/about", "/about.html"},       // + ".html"
      {"/docs", "/docs/index.html"},   // + "/index.html"
      {"/docs/", "/docs/index.html"},  // trailing slash removed first
      {"/assets/app.js", "/assets/app.js"},
      {"/assets/app.js.map", "/assets/app.js.map"},
      {"/a%20b.txt", "/a b.txt"},  // percent-escapes decoded
      {"/assets/app.js?v=1#x", "/assets/app.js"},
      {"/../etc/passwd", "/index.html"},  // never leaves the table
      {"/assets/../assets/app.js", "/index.html"},
      {"/%2e%2e/%2e%2e/etc/passwd", "/index.html"},
      {"/bad%zzescape", "/index.html"},  // undecodable: the page
      {"/nul%00byte", "/index.html"},
      {"//assets/app.js", "/index.html"},
  };
  for (const auto& c : cases) {
    auto key = asset_resolve(f.table, c.path);
    ASSERT_TRUE(key.has_value()) << c.path;
    EXPECT_EQ(*key, c.key) << c.path;
  }
}

// With no page to fall back to, an unknown path gives no value, which a caller has to handle. The
// earlier steps still work: "/about" finds its ".html" file.
TEST(AssetLookup, WithoutThePageAnUnknownPathFails) {
  Fixture f(false);
  EXPECT_FALSE(asset_resolve(f.table, "/nothing").has_value());
  EXPECT_EQ(asset_resolve(f.table, "/about").value_or(""), "/about.html");
}

TEST(AssetLookup, StoredBytesDecompressAndHashesListGlobalThenPage) {
  Fixture f;
  const EmbeddedAsset* a = asset_get(f.table, "/assets/app.js");
  ASSERT_NE(a, nullptr);
  auto bytes = brotli_decompress(a->data, a->size);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "content of /assets/app.js");
  EXPECT_EQ(asset_script_hashes(f.table, "/index.html"),
            (std::vector<std::string>{"'sha256-A'", "'sha256-B'", "'sha256-P1'", "'sha256-P2'"}));
  // A page without an entry of its own gets the global hashes alone, not an empty list.
  EXPECT_EQ(asset_script_hashes(f.table, "/about.html"), (std::vector<std::string>{"'sha256-A'", "'sha256-B'"}));
  // Bytes that are no brotli stream must give an empty result rather than partial output.
  std::uint8_t junk[] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(brotli_decompress(junk, sizeof junk).has_value());
}

// Only the last extension counts, so "x.js.map" is typed by ".map" and not as a script. A name
// without an extension gets the general binary type.
TEST(AssetLookup, ContentTypesFollowTheExtension) {
  EXPECT_EQ(mime_type_for("/index.html"), "text/html");
  EXPECT_EQ(mime_type_for("/assets/x.js"), "text/javascript");
  EXPECT_EQ(mime_type_for("/assets/x.css"), "text/css");
  EXPECT_EQ(mime_type_for("/assets/x.js.map"), "application/json");
  EXPECT_EQ(mime_type_for("/noext"), "application/octet-stream");
}

TEST(EmbeddedTable, CarriesThePageAndAHashPerScript) {
  const AssetTable& t = embedded_assets();
  ASSERT_NE(asset_get(t, "/index.html"), nullptr);
  std::size_t js = 0;
  for (const auto& a : t.assets) {
    // The length check comes first because size() - 3 is unsigned and would wrap for a shorter
    // key. Source maps end in ".map" and are not counted.
    if (a.key.size() > 3 && a.key.substr(a.key.size() - 3) == ".js") ++js;
    EXPECT_EQ(a.key.front(), '/');
  }
  // Strictly less, so the keys are sorted and no key occurs twice.
  for (std::size_t i = 1; i < t.assets.size(); ++i) EXPECT_LT(t.assets[i - 1].key, t.assets[i].key);
  EXPECT_EQ(t.script_hashes.size(), js);
  auto hashes = asset_script_hashes(t, "/index.html");
  // The inline theme script and the (empty) module script element.
  EXPECT_EQ(hashes.size(), js + 2);
  for (const auto& h : hashes) {
    // A source is 53 characters long: 8 for the opening quote and "sha256-", 44 for the base64 of
    // a 32-byte digest, and 1 for the closing quote. 32 bytes leave one padding sign, so position
    // 51 is "=".
    EXPECT_EQ(h.size(), 53u) << h;
    EXPECT_EQ(h.substr(0, 8), "'sha256-");
    EXPECT_EQ(h.substr(51), "='");
  }
  EXPECT_EQ(hashes.back(), csp_hash_source(""));  // the empty body of the module script
  EXPECT_EQ(csp_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

TEST(SecurityPolicy, DirectivesAndScriptSourcesInOrder) {
  Configuration c = make_configuration();
  std::vector<std::string> names;
  for (const auto& [name, sources] : c.release_csp) names.push_back(name);
  // The order is fixed here because the checks below reach the directives by index, connect-src
  // being 1. There is no script-src among them; it is added when a page is served.
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "connect-src", "img-src", "style-src", "worker-src",
                                             "object-src", "base-uri", "form-action", "frame-src"}));
  EXPECT_EQ(c.release_csp[0].second, std::vector<std::string>{"'none'"});
  EXPECT_EQ(c.release_csp[2].second,
            (std::vector<std::string>{"'self'", "data:", "blob:", "asset:", "asset://localhost"}));
  for (std::size_t i : {3u, 4u}) EXPECT_EQ(c.release_csp[i].second, std::vector<std::string>{"'self'"});
  for (std::size_t i : {5u, 6u, 7u, 8u}) EXPECT_EQ(c.release_csp[i].second, std::vector<std::string>{"'none'"});
  // The exact hosts of the configured addresses, never a wildcard.
  const auto& connect = c.release_csp[1].second;
  EXPECT_EQ(connect, (std::vector<std::string>{"'self'", "ipc:", "ipc://localhost", "https://quillory.example",
                                               "https://project.backend.example", "wss://project.backend.example"}));
  for (const auto& [name, sources] : c.release_csp)
    for (const auto& source : sources) EXPECT_EQ(source.find('*'), std::string::npos) << name << " " << source;

  // Development adds the loopback sources to connect-src and nothing else.
  ASSERT_EQ(c.dev_csp.size(), c.release_csp.size());
  for (std::size_t i = 0; i < c.dev_csp.size(); ++i) {
    if (i != 1) {
      EXPECT_EQ(c.dev_csp[i], c.release_csp[i]);
    }
  }
  // Skips as many entries as the release list has, so what remains is what development appends at
  // the end.
  std::vector<std::string> extra(c.dev_csp[1].second.begin() + connect.size(), c.dev_csp[1].second.end());
  EXPECT_EQ(extra, (std::vector<std::string>{"http://localhost:1420", "ws://localhost:1420", "http://localhost:3000",
                                             "http://localhost:4321", "http://localhost:11434", "http://localhost:1234",
                                             "http://127.0.0.1:11434", "http://127.0.0.1:1234"}));

  // The added script-src comes last and starts with 'self', followed by the hashes in the order
  // given. Nine configured directives become ten.
  auto served = csp_with_scripts(c.release_csp, {"'sha256-G1'", "'sha256-P1'"});
  ASSERT_EQ(served.size(), c.release_csp.size() + 1);
  EXPECT_EQ(served.back().first, "script-src");
  EXPECT_EQ(served.back().second, (std::vector<std::string>{"'self'", "'sha256-G1'", "'sha256-P1'"}));
  std::string text = csp_to_string(served);
  // A starts-with check on the joined text: sources are separated by spaces, directives by "; ".
  EXPECT_EQ(text.rfind("default-src 'none'; connect-src 'self' ipc: ipc://localhost https://quillory.example", 0), 0u);
  EXPECT_NE(text.find("; object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'; script-src 'self' "
                      "'sha256-G1' 'sha256-P1'"),
            std::string::npos);
  // An existing script-src is extended, not duplicated.
  auto again = csp_with_scripts(served, {"'sha256-X'"});
  EXPECT_EQ(again.size(), served.size());
  EXPECT_EQ(again.back().second.back(), "'sha256-X'");
}

TEST(Configuration, IdentityWindowAndVersion) {
  AppContext ctx = build_app_context();
  EXPECT_EQ(ctx.config.identity.product_name, "Quillory");
  // The project's version, as CMakeLists.txt states it.
  EXPECT_EQ(ctx.package.version.to_string(), build::app_version);
  // The parts are compared one by one as well, so the version has to parse and not merely print
  // the same text.
  auto stated = SemVer::parse(std::string(build::app_version));
  ASSERT_TRUE(stated);
  EXPECT_EQ(ctx.package.version.major, stated->major);
  EXPECT_EQ(ctx.package.version.minor, stated->minor);
  EXPECT_EQ(ctx.package.version.patch, stated->patch);
  // Stops the test if the list is empty, because the next line takes its first element.
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const WindowConfig& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  // The window is created hidden and without focus, so it appears only once something shows it.
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.focus);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.transparent);
  EXPECT_EQ(w.width, 800);
  EXPECT_EQ(w.height, 600);
  EXPECT_EQ(w.min_width, 370);
  EXPECT_EQ(w.min_height, 370);
  EXPECT_FALSE(w.x.has_value());
  EXPECT_FALSE(w.center);
  EXPECT_EQ(ctx.default_window_icon.size(), 4096u);
  EXPECT_EQ(ctx.config.deep_link_schemes, std::vector<std::string>{"quillory"});
}

// The rejected texts each break one rule: too few or too many numbers, a leading zero, letters, an
// empty pre-release after the dash, a negative number. An accepted version keeps its pre-release
// and build parts when it is printed again.
TEST(SemVerParse, AcceptsOnlyWellFormedVersions) {
  EXPECT_TRUE(SemVer::parse("0.2.5"));
  EXPECT_EQ(SemVer::parse("1.2.3-beta.1+build")->to_string(), "1.2.3-beta.1+build");
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "a.b.c", "1.2.3-", "1.2.-3"})
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
}

}  // namespace
}  // namespace quillory
