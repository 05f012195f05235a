// The updater: minisign signatures made by the minisign tool, version order, the release
// manifest, the HTTP client against a loopback server, and the whole check, download, verify
// and hand-off sequence with a stand-in installer.
#include <gtest/gtest.h>
#include <sodium.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>

#include "logging/logging.hpp"
#include "plugins/updater/installer.hpp"
#include "plugins/updater/minisign.hpp"
#include "plugins/updater/release_manifest.hpp"
#include "plugins/updater/updater_plugin.hpp"
#include "shell/api/release_http.hpp"
#include "support/fake_app.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_registry.hpp"
#include "support/log_capture.hpp"
#include "support/release_server.hpp"
#include "support/temp_dir.hpp"

namespace quillory {
namespace {

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

// Runs a command through the shell and answers what it printed. Error output is folded into the
// same text, so a failure message carries the tool's own words. A command that cannot start counts
// as -1. A failure is recorded but does not stop the caller, which goes on with whatever output
// there was.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  // pclose gives a wait status rather than the plain exit code, so it is only tested for zero. For
  // a pipeline the status is that of its last command.
  int rc = p ? ::pclose(p) : -1;
  if (rc != 0) ADD_FAILURE() << command << " failed: " << out;
  return out;
}

std::string base64(const std::string& s) { return test_support::base64_text(s); }

// Two key pairs made by the minisign tool in a throw-away folder.
class Keys : public ::testing::Test {
 protected:
  // Runs once for each suite, so the tests of one suite share a folder and its keys. UpdaterFlow
  // inherits it and gets a folder and key pairs of its own. The -W flag makes keys without a
  // password; otherwise the tool would wait for one to be typed.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    for (const char* name : {"release", "other"})
      run("minisign -G -W -p " + path(name + std::string(".pub")) + " -s " + path(name + std::string(".key")));
  }
  static void TearDownTestSuite() { delete dir_; }
  // Usable only between SetUpTestSuite and TearDownTestSuite, because it reads through dir_.
  static std::string path(const std::string& name) { return (dir_->path() / name).string(); }
  // Signs `file` with the named key; legacy form on request. Answers the signature file's text.
  static std::string sign(const std::string& file, const std::string& key, bool legacy = false,
                          const std::string& comment = "quillory 0.3.0") {
    // The signature is written to the file's name plus .minisig, so signing the same file again
    // replaces the earlier one. That is why the text is read back and returned at once. The
    // comment sits between single quotes in a shell command and must not contain one itself.
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + path(key + ".key") + " -m " + file + " -x " + file +
        ".minisig -t '" + comment + "'");
    return read_text(file + ".minisig");
  }
  static std::string pub(const std::string& key) { return read_text(path(key + ".pub")); }
  static inline TempDir* dir_ = nullptr;
};

// Each case goes through both ways of verifying, the whole message at once and the streaming
// verifier, and both must reach the verdict the case expects.
TEST_F(Keys, SignaturesOfTheMinisignToolVerifyOnlyForTheirFileAndKey) {
  const std::string file = path("package.deb");
  std::string content(100000, '\0');
  // Gives a pattern that repeats every 251 bytes and starts 0, 138, 25. The 4093-byte pieces used
  // below are not a multiple of 251, so each piece starts at another point of the pattern than the
  // one before, and swapped or repeated pieces would change the content.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7919 % 251);
  write_text(file, content);
  const std::string prehashed = sign(file, "release");
  const std::string legacy = sign(file, "release", true);
  const std::string other = sign(file, "other");
  auto key = parse_minisign_public_key(base64(pub("release")));  // as the configuration holds it
  ASSERT_TRUE(key) << key.error();

  std::string altered = content;
  // Flips one bit and keeps the length, so only the content can give it away. Byte 54321 lies in
  // the fourteenth piece of the streamed run, well away from both ends.
  altered[54321] ^= 1;
  std::string tampered_comment = prehashed;
  // Only the case of eight letters in the comment changes. The signature over the file still fits,
  // so the rejection has to come from the second signature, which covers the trusted comment.
  tampered_comment.replace(tampered_comment.find("quillory 0.3.0"), 8, "QUILLORY");
  struct Case {
    const char* name;
    std::string signature, message, error;  // empty error: verifies
  } cases[] = {
      {"pre-hashed", prehashed, content, ""},
      {"pre-hashed, in base64 as manifests carry it", base64(prehashed), content, ""},
      {"legacy", legacy, content, ""},
      {"another key", other, content, "different key"},
      {"one altered byte", prehashed, altered, "does not match"},
      {"one altered byte, legacy", legacy, altered, "does not match"},
      {"cut short", prehashed, content.substr(0, 50000), "does not match"},
      {"altered trusted comment", tampered_comment, content, "trusted comment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sig = parse_minisign_signature(c.signature);
    ASSERT_TRUE(sig) << sig.error();
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.message.data()), c.message.size());
    auto whole = minisign_verify(*key, *sig, bytes);
    // The error only has to contain the case's text. If a case that should fail verifies, npos
    // stands in for the search result, so the expectation fails and prints "verified".
    if (c.error.empty())
      EXPECT_TRUE(whole) << whole.error();
    else
      EXPECT_NE(whole ? std::string::npos : whole.error().find(c.error), std::string::npos)
          << (whole ? "verified" : whole.error());
    // Fed in uneven pieces as a download arrives, then finished against the saved file.
    write_text(file + ".got", c.message);
    MinisignVerifier streaming(*key, *sig);
    // 100000 bytes make 24 full pieces and a last one of 1768; the min keeps that last subspan
    // inside the message.
    for (std::size_t off = 0; off < bytes.size(); off += 4093)
      streaming.update(bytes.subspan(off, std::min<std::size_t>(4093, bytes.size() - off)));
    // The saved copy was written before the feeding began and holds the same bytes as the pieces,
    // so finish sees one consistent message whichever of the two it draws on.
    auto fed = streaming.finish(file + ".got");
    // Only the verdict is compared here; the wording of the reason is checked on the whole-message
    // path alone.
    EXPECT_EQ(bool(fed), c.error.empty()) << (fed ? "verified" : fed.error());
  }
}

TEST_F(Keys, KeyAndSignatureTextsAreReadInEveryFormAndRejectedWhenMalformed) {
  std::string text = pub("release");
  // Drops the comment line and keeps the bare key line with its line break, the shortest of the
  // three accepted forms.
  std::string key_line = text.substr(text.find('\n') + 1);
  for (const std::string& form : {text, base64(text), key_line}) EXPECT_TRUE(parse_minisign_public_key(form)) << form;
  // The whole file in one base64 text (its length follows the key id's, which is not padded).
  EXPECT_EQ(base64(text).size(), (text.size() + 2) / 3 * 4);
  // These are an empty text, plain words, a comment without a key line, and base64 that is well
  // formed but holds only two bytes, far too few for a key.
  for (const char* bad : {"", "not a key", "untrusted comment: x\n", "RWQ="})
    EXPECT_FALSE(parse_minisign_public_key(bad)) << bad;
  // The second text has all four lines in their places, yet its two base64 lines hold only two and
  // three bytes. A right layout alone is therefore not enough to be accepted.
  for (const char* bad : {"", "untrusted comment: x\nRWQ=\ntrusted comment: t\nAAAA\n", "garbage"})
    EXPECT_FALSE(parse_minisign_signature(bad)) << bad;
}

TEST(ReleaseVersion, OrdersAsSemanticVersions) {
  // The rows follow the precedence rules of Semantic Versioning: 10 is above 9 as a number, a
  // pre-release is below its release, a longer pre-release is above its own prefix, a number is
  // below a word, and build metadata does not count. A leading v is accepted as well.
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"0.2.5", "0.2.5", 0},
      {"0.2.6", "0.2.5", 1},
      {"0.10.0", "0.9.9", 1},
      {"1.0.0", "0.99.99", 1},
      {"v0.3.0", "0.2.5", 1},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.0+build.5", "1.0.0", 0},
  };
  for (const auto& c : cases) {
    auto a = parse_release_version(c.a), b = parse_release_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    // Each pair is compared both ways round. The results must be exactly -1, 0 or 1, since they
    // are matched against the order itself and not just its sign.
    EXPECT_EQ(compare_semver(*a, *b), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(compare_semver(*b, *a), -c.order) << c.b << " vs " << c.a;
  }
  // Besides missing or extra parts, the list holds leading zeros (01.2.3 and the pre-release 01),
  // empty identifiers after a dash, a plus or between dots, and a negative number.
  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+", "x.y.z", "1.2.-3"})
    EXPECT_FALSE(parse_release_version(bad)) << bad;
}

TEST(ReleaseManifest, PicksThisPlatformsPackageOrSaysWhatIsMissing) {
  // Two platforms are listed with different addresses, so a parser that simply took one without
  // looking at its name could be caught.
  const std::string good = R"({"version":"0.3.0","notes":"Faster search","pub_date":"2026-12-01T10:00:00Z",
    "platforms":{"linux-x86_64":{"url":"https://dl.example/q.deb","signature":"c2ln"},"windows-x86_64":{"url":"u","signature":"s"}}})";
  auto r = parse_release_manifest(good, "linux-x86_64");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->version.to_string(), "0.3.0");
  EXPECT_EQ(r->notes, "Faster search");
  EXPECT_EQ(r->date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(r->url, "https://dl.example/q.deb");
  EXPECT_EQ(r->signature, "c2ln");

  // The order of the checks shows here: a body with neither version nor package is blamed for the
  // version. A JSON array gets the same message as broken JSON, because the manifest must be an
  // object. An empty signature counts as a missing one.
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"<html>not json</html>", "The release manifest is not valid JSON"},
      {"[1,2]", "The release manifest is not valid JSON"},
      {R"({"platforms":{}})", "The release manifest has no version"},
      {R"({"version":"soon","platforms":{}})", "The release manifest's version \"soon\" is not a semantic version"},
      {R"({"version":"0.3.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})",
       "The release manifest offers no package for linux-x86_64"},
      {R"({"version":"0.3.0"})", "The release manifest offers no package for linux-x86_64"},
      {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
       "The release manifest gives no package address for linux-x86_64"},
      {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"u","signature":""}}})",
       "The release manifest gives no signature for the linux-x86_64 package"},
  };
  for (const auto& c : cases) {
    auto bad = parse_release_manifest(c.body, "linux-x86_64");
    ASSERT_FALSE(bad) << c.body;
    EXPECT_EQ(bad.error(), c.error);
  }
}

TEST(ReleaseHttp, UsesHttpsOnlyWithLoopbackHttpWhereAdmitted) {
  // The loopback flag widens the rule for http alone; file and ftp stay refused with it set. The
  // host must match as a whole, since 127.0.0.1.evil.example begins like a loopback address but is
  // another host. The scheme is read without regard to case.
  struct Case {
    const char* url;
    bool loopback_ok, allowed;
  } cases[] = {
      {"https://dl.example/latest.json", false, true},
      {"HTTPS://dl.example/x", false, true},
      {"http://dl.example/latest.json", true, false},
      {"http://127.0.0.1:8080/x", true, true},
      {"http://[::1]:8080/x", true, true},
      {"http://localhost/x", true, true},
      {"http://127.0.0.1:8080/x", false, false},
      {"http://127.0.0.1.evil.example/x", true, false},
      {"file:///etc/passwd", true, false},
      {"ftp://dl.example/x", true, false},
      {"not a url", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(check_release_url(c.url, c.loopback_ok)), c.allowed) << c.url;
}

// Keeps what reached the disk next to the result, so a test can look at either.
struct Download {
  VoidResult result;
  std::string bytes;
};

// The client writes to an open descriptor rather than a path. The file is closed before it is read
// back, and its bytes are copied into the answer because the temporary folder goes away on return.
Download fetch(ReleaseHttp& http, const std::string& url) {
  TempDir tmp;
  auto file = tmp.path() / "pkg";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
  Download d{http.download(url, fd, {}), ""};
  ::close(fd);
  d.bytes = read_text(file);
  return d;
}

TEST(ReleaseHttp, EndsShortOversizedStalledAndUncheckedRedirectedDownloadsWithTheirReason) {
  test_support::ReleaseServer server;
  const std::string body(300000, 'p');
  server.answer("/ok", test_support::ok_answer(body));
  server.answer("/chunked", test_support::ok_answer(body, false));
  auto cut = test_support::ok_answer(body);
  // The answer still announces 300000 bytes but stops after 120000; the expected error below
  // quotes both numbers.
  cut.send_bytes = 120000;
  server.answer("/cut", cut);
  server.answer("/big", test_support::ok_answer(std::string(70000, 'b')));
  server.answer("/big-unannounced", test_support::ok_answer(std::string(70000, 'b'), false));
  server.answer("/hop", {"HTTP/1.1 302 Found\r\nLocation: /ok\r\nContent-Length: 0\r\nConnection: close", ""});
  // The redirect leads to plain http on a host that is not loopback. The client must apply the
  // address rule to the target too, and the expected error is that rule's, not a failed
  // connection.
  server.answer(
      "/away",
      {"HTTP/1.1 302 Found\r\nLocation: http://dl.example/q.deb\r\nContent-Length: 0\r\nConnection: close", ""});
  server.answer("/missing-page", {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close", ""});
  auto stall = test_support::ok_answer(body);
  stall.stall = true;
  server.answer("/stall", stall);

  ReleaseHttpLimits limits;
  // The limit lies above the 300000-byte body, so none of the good downloads runs into it. The
  // one-second timeout bounds how long the stalled answer can hold up the test.
  limits.max_package_bytes = 400000;
  limits.io_timeout_s = 1;
  ReleaseHttp http(limits, true);
  EXPECT_EQ(fetch(http, server.url("/ok")).bytes, body);
  EXPECT_EQ(fetch(http, server.url("/chunked")).bytes, body);
  EXPECT_EQ(fetch(http, server.url("/hop")).bytes, body);

  ReleaseHttpLimits small = limits;
  // 65536 is just under the 70000 bytes served, so the limit is hit both with and without an
  // announced length. The message still speaks of 1 MB, as a limit below a megabyte is not shown
  // as zero.
  small.max_package_bytes = 65536;
  ReleaseHttp tight(small, true);
  struct Case {
    ReleaseHttp* http;
    const char* path;
    const char* error;
  } cases[] = {
      {&http, "/cut", "The update package download stopped after 120000 of 300000 bytes"},
      {&tight, "/big", "The update package is larger than the limit of 1 MB"},
      {&tight, "/big-unannounced", "The update package is larger than the limit of 1 MB"},
      {&http, "/away", "does not use https"},
      {&http, "/missing-page", "the server answered HTTP 404"},
      {&http, "/stall", "The update package download stopped after"},
  };
  for (const auto& c : cases) {
    auto d = fetch(*c.http, server.url(c.path));
    ASSERT_FALSE(d.result) << c.path;
    EXPECT_NE(d.result.error().find(c.error), std::string::npos) << c.path << ": " << d.result.error();
  }
}

using test_support::FakeApp;

// The channel the page listens on for the download's progress.
constexpr std::uint64_t kChannel = 42;

// Every test gets a fresh server, registry, app and work folder, while the key pairs are shared
// across the suite. A test makes signatures, calls offer to publish a release, builds the plugin,
// and then speaks to it only through the registry, as the page would.
class UpdaterFlow : public Keys {
 protected:
  void SetUp() override {
    // Small Debian packages made with the packaging tool, so the installer check sees the real header.
    package = make_package("0.3.0");
    old_package = make_package("0.1.0");
    // The stand-in installer records what it was given and a digest of the file's bytes.
    installer = work.path() / "installer";
    write_text(installer, "#!/bin/sh\necho \"$@\" > \"$0.args\"\nsha256sum < \"$1\" | cut -d' ' -f1 > \"$0.sha\"\n");
    // The script is started as a program, so it needs the execute permission that a plainly
    // written text file lacks. It leaves its two records beside itself, and tests take the
    // presence of the .sha file as the sign that it ran.
    std::filesystem::permissions(installer, std::filesystem::perms::owner_all);
  }

  // Builds a plugin that believes it is version 0.2.5, so 0.3.0 is newer and 0.1.0 is not. Tests
  // keep the returned pointer in a local even where they never use it again, so the plugin lives
  // while its commands are answered.
  std::unique_ptr<UpdaterPlugin> plugin(std::string pubkey, bool with_installer = true) {
    UpdaterOptions o;
    o.endpoints = {server.url("/latest.json")};
    o.pubkey = std::move(pubkey);
    o.current_version = "0.2.5";
    o.allow_loopback_http = true;
    o.installer_command = [this, with_installer](const std::filesystem::path& p) {
      return std::vector<std::string>{with_installer ? installer.string() : "/bin/false", p.string()};
    };
    // The restart is a harmless command that does nothing, so a successful update does not launch
    // a real program from the test.
    o.restart_command = {"/bin/true"};
    auto p = std::make_unique<UpdaterPlugin>(std::move(o));
    p->register_commands(registry);
    EXPECT_TRUE(p->initialize(app));
    return p;
  }

  // Publishes a manifest and the package it points to. The package served is the 0.3.0 one
  // whatever version is announced, so a test that wants other bytes must replace /q.deb after this
  // call, not before.
  void offer(const std::string& version, const std::string& signature) {
    server.answer("/latest.json",
                  test_support::ok_answer(
                      Json{{"version", version},
                           {"notes", "notes"},
                           {"pub_date", "2026-12-01T10:00:00Z"},
                           {"platforms", {{"linux-x86_64", {{"url", server.url("/q.deb")}, {"signature", signature}}}}}}
                          .dump()));
    server.answer("/q.deb", test_support::ok_answer(read_text(package)));
  }

  // The digest keeps its line break, just as the installer's .sha file does, so the two can be
  // compared without trimming.
  std::string sha256(const std::string& file) { return run("sha256sum < " + file + " | cut -d' ' -f1"); }

  // Builds a package with only control data. The version in the control text is what the updater
  // later compares with the offered one. Each version gets its own folder and file name, so
  // several packages can exist side by side.
  std::string make_package(const std::string& version) {
    auto root = work.path() / ("root-" + version);
    std::filesystem::create_directories(root / "DEBIAN");
    write_text(root / "DEBIAN" / "control", "Package: quillory\nVersion: " + version +
                                                "\nArchitecture: amd64\nMaintainer: Quillory Developers "
                                                "<dev@quillory.invalid>\nDescription: test package\n");
    auto file = (work.path() / ("quillory_" + version + "_amd64.deb")).string();
    // Files in the package are marked as owned by root without the test having to run as root.
    run("dpkg-deb --root-owner-group -b " + root.string() + " " + file + " >/dev/null");
    return file;
  }

  TempDir work;
  test_support::ReleaseServer server;
  test_support::FakeRegistry registry;
  FakeApp app{FakeApp::Posts::RunAtOnce};
  std::string package;
  std::string old_package;
  std::filesystem::path installer;
};

TEST_F(UpdaterFlow, ANewerSignedPackageIsVerifiedHandedToTheInstallerAndTheProgramEndsWithZero) {
  offer("0.3.0", base64(sign(package, "release")));
  auto updater = plugin(base64(pub("release")));
  auto found = registry.answer("plugin:updater|check");
  ASSERT_TRUE(found && !found->is_error()) << (found ? found->error : "no answer");
  EXPECT_EQ(found->value["version"], "0.3.0");
  EXPECT_EQ(found->value["currentVersion"], "0.2.5");
  EXPECT_EQ(found->value["body"], "notes");

  Json args{{"rid", found->value["rid"]}, {"onEvent", kChannel}};
  // The command runs on its own thread so that this one can wait for the exit with a time limit.
  // The future's destructor waits for the task, which therefore never outlives the arguments it
  // borrows.
  auto answer =
      std::async(std::launch::async, [&] { return registry.answer("plugin:updater|download_and_install", args); });
  auto exited = app.exited.get_future();
  ASSERT_EQ(exited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(exited.get(), 0);
  // Equal digests show that the installer read exactly the bytes that were signed.
  EXPECT_EQ(read_text(installer.string() + ".sha"), sha256(package));
  EXPECT_EQ(read_text(installer.string() + ".args").find(work.path().string()), std::string::npos)
      << "the package is handed over from the updater's own folder";
  {
    const auto channel = app.channel(kChannel);
    // The least a download can report is Started, one Progress and Finished.
    ASSERT_GE(channel.size(), 3u);
    EXPECT_EQ(channel.front()["event"], "Started");
    EXPECT_EQ(channel.front()["data"]["contentLength"], std::filesystem::file_size(package));
    EXPECT_EQ(channel.back()["event"], "Finished");
    // The chunk lengths must add up to the file size, so no piece is reported twice or left out.
    std::uint64_t sum = 0;
    for (const auto& m : channel)
      if (m["event"] == "Progress") sum += m["data"]["chunkLength"].get<std::uint64_t>();
    EXPECT_EQ(sum, std::filesystem::file_size(package));
  }
}

TEST_F(UpdaterFlow, NothingUnverifiedReachesTheInstaller) {
  std::string good = base64(sign(package, "release"));
  std::string other = base64(sign(package, "other"));
  std::string legacy_other = base64(sign(package, "other", true));
  const std::string not_deb = work.path() / "not-a-deb";
  // A script signed with the right key: its signature holds, so only the check of the package
  // format can stop it.
  write_text(not_deb, "#!/bin/sh\necho gotcha\n");
  std::string not_deb_sig = base64(sign(not_deb, "release"));
  // An older release, properly signed, offered under a newer version.
  std::string old_as_old = base64(sign(old_package, "release", false, "quillory 0.1.0"));
  // Here the signature names the offered version, so the mismatch shows only in the package's own
  // control data, after the download.
  std::string old_as_new = base64(sign(old_package, "release", false, "quillory 0.3.0"));
  // The comment has the shape minisign gives when none is passed, which names a time and a file
  // but no version.
  std::string no_version = base64(sign(package, "release", false, "timestamp:1765000000 file:quillory.deb"));
  struct Case {
    const char* name;
    std::string pubkey, signature;
    const char* body;  // served instead of the package when set
    const char* error;
    // Tells whether the package may be requested at all. A wrong key, an unreadable signature or a
    // wrong version in the comment can be judged from the manifest alone and must be refused
    // before any download.
    bool downloads;
  } cases[] = {
      {"signed with another key", base64(pub("release")), other, nullptr,
       "The update is not signed with the configured key: the signature was made with a different key", false},
      {"legacy form, another key", base64(pub("release")), legacy_other, nullptr, "different key", false},
      {"package altered on the server", base64(pub("release")), good, "altered",
       "The update's signature is not valid: the signature does not match the file", true},
      {"signed, but not a Debian package", base64(pub("release")), not_deb_sig, "not-deb",
       "The downloaded update is not a Debian package", true},
      {"unreadable signature", base64(pub("release")), "bm90IGEgc2lnbmF0dXJl", nullptr,
       "The update's signature cannot be read", false},
      {"an older release signed as itself", base64(pub("release")), old_as_old, "old",
       "The update was refused: its signature is for version 0.1.0, but version 0.3.0 is offered", false},
      {"an older package signed as the offered version", base64(pub("release")), old_as_new, "old",
       "The update was refused: the package holds version 0.1.0, but version 0.3.0 is offered", true},
      {"a signature that names no version", base64(pub("release")), no_version, nullptr,
       "The update was refused: its signature does not name the version it was made for", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer("0.3.0", c.signature);
    // The body field is a label that picks the replacement, not the bytes themselves. The
    // replacement comes after offer, which would otherwise put the good package back.
    if (c.body && std::string(c.body) == "altered") {
      std::string bytes = read_text(package);
      bytes[bytes.size() / 2] ^= 0x20;
      server.answer("/q.deb", test_support::ok_answer(bytes));
    } else if (c.body && std::string(c.body) == "old") {
      server.answer("/q.deb", test_support::ok_answer(read_text(old_package)));
    } else if (c.body) {
      server.answer("/q.deb", test_support::ok_answer(read_text(not_deb)));
    }
    // Clears any record from an earlier round, so the file's absence below speaks for this case
    // alone.
    std::filesystem::remove(installer.string() + ".sha");
    // The server's request list grows over all the rounds, so only the entries after this point
    // are counted.
    auto before = server.requests().size();
    auto updater = plugin(c.pubkey);
    auto found = registry.answer("plugin:updater|check");
    // The check succeeds even with a signature that cannot be read; signatures are judged only
    // when a download or install is asked for.
    ASSERT_TRUE(found && !found->is_error());
    auto answer = registry.answer("plugin:updater|download_and_install", {{"rid", found->value["rid"]}});
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->is_error());
    EXPECT_NE(answer->error.find(c.error), std::string::npos) << answer->error;
    EXPECT_FALSE(std::filesystem::exists(installer.string() + ".sha"));
    auto requests = server.requests();
    EXPECT_EQ(std::count(requests.begin() + static_cast<long>(before), requests.end(), "/q.deb"), c.downloads ? 1 : 0);
    // The handle stays usable: installing it alone is still refused.
    auto install = registry.answer("plugin:updater|install", {{"rid", found->value["rid"]}});
    ASSERT_TRUE(install && install->is_error());
  }
  // A zero wait only looks at the state: after all the cases, no exit may have been requested.
  EXPECT_EQ(app.exited.get_future().wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
}

// The release on offer is newer and properly signed, so an empty answer can only come from the
// missing key.
TEST_F(UpdaterFlow, WithoutASigningKeyTheReleaseHostIsNeverAsked) {
  offer("0.3.0", base64(sign(package, "release")));
  // The capture starts before the plugin is built, so a line logged during its start would be
  // counted too. Two checks must still leave exactly one such line.
  test_support::LogCapture log(log_lib());
  auto updater = plugin("");
  for (int i = 0; i < 2; ++i) {
    auto r = registry.answer("plugin:updater|check");
    ASSERT_TRUE(r && !r->is_error());
    EXPECT_TRUE(r->value.is_null());
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(log.count("info [UPDATER] No release channel is configured (no signing key): updates are not checked"), 1);
}

TEST(ReleaseIdentity, OnlyTheSignedAndPackagedNewerReleasePasses) {
  const SemVer running = *parse_release_version("0.2.5");
  struct Case {
    const char* offered;
    const char* comment;
    // The version read from the package; nullopt leaves that comparison out, as before a download
    // when only the signature's comment is known. The Debian spelling 1.0.0~rc.1 matches
    // 1.0.0-rc.1 and an epoch such as 1: is passed over, but a revision such as -1 makes it
    // another version.
    std::optional<std::string> package;
    const char* refusal;  // empty: accepted
  } cases[] = {
      {"0.3.0", "quillory 0.3.0", std::nullopt, ""},
      {"0.3.0", "quillory v0.3.0", "0.3.0", ""},
      {"1.0.0-rc.1", "quillory 1.0.0-rc.1", "1.0.0~rc.1", ""},
      {"0.3.0", "quillory 0.3.0", "1:0.3.0", ""},
      {"0.2.5", "quillory 0.2.5", "0.2.5", "version 0.2.5 is not newer than the running version 0.2.5"},
      {"0.1.0", "quillory 0.1.0", "0.1.0", "version 0.1.0 is not newer than the running version 0.2.5"},
      {"0.3.0", "quillory 0.1.0", std::nullopt, "its signature is for version 0.1.0, but version 0.3.0 is offered"},
      {"0.3.0", "quillory 0.3.1", std::nullopt, "its signature is for version 0.3.1, but version 0.3.0 is offered"},
      {"0.3.0", "quillory 0.3.0-rc.1", std::nullopt,
       "its signature is for version 0.3.0-rc.1, but version 0.3.0 is offered"},
      {"0.3.0", "quillory test release", std::nullopt, "its signature does not name the version it was made for"},
      {"0.3.0", "other 0.3.0", std::nullopt, "its signature does not name the version it was made for"},
      {"0.3.0", "0.3.0", std::nullopt, "its signature does not name the version it was made for"},
      {"0.3.0", "quillory 0.3.0", "0.1.0", "the package holds version 0.1.0, but version 0.3.0 is offered"},
      {"0.3.0", "quillory 0.3.0", "0.3.0-1", "the package holds version 0.3.0-1, but version 0.3.0 is offered"},
      {"0.3.0", "quillory 0.3.0", "garbage", "the package holds version garbage, but version 0.3.0 is offered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.offered) + " / " + c.comment);
    auto r = check_release_identity(*parse_release_version(c.offered), running, c.comment,
                                    c.package ? std::optional<std::string_view>(*c.package) : std::nullopt);
    if (*c.refusal == '\0') {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), std::string("The update was refused: ") + c.refusal);
    }
  }
}

TEST_F(UpdaterFlow, OlderOrEqualReleasesAndBadManifestsAreNotOffered) {
  auto updater = plugin(base64(pub("release")));
  // 0.2.5-rc.1 counts as older than 0.2.5, being its pre-release. The signature is only a filler,
  // as the version settles the matter first. The same plugin is asked each time, so every check
  // must fetch the manifest anew.
  for (const char* version : {"0.2.5", "0.2.4", "0.2.5-rc.1"}) {
    offer(version, "c2ln");
    auto r = registry.answer("plugin:updater|check");
    ASSERT_TRUE(r && !r->is_error()) << version;
    EXPECT_TRUE(r->value.is_null()) << version;
  }
  server.answer("/latest.json", test_support::ok_answer("{not json"));
  auto r = registry.answer("plugin:updater|check");
  // A broken manifest or a server error is answered as an error, unlike the null given when there
  // is simply nothing newer.
  ASSERT_TRUE(r && r->is_error());
  EXPECT_EQ(r->error, "The release manifest is not valid JSON");
  server.answer("/latest.json", {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close", ""});
  r = registry.answer("plugin:updater|check");
  ASSERT_TRUE(r && r->is_error());
  EXPECT_EQ(r->error, "Could not fetch the release manifest: the server answered HTTP 503");
  // No check in this test has offered an update, so no handle was ever given out.
  auto unknown = registry.answer("plugin:updater|download", {{"rid", 999}});
  ASSERT_TRUE(unknown && unknown->is_error());
  EXPECT_EQ(unknown->error, "The update handle is unknown");
  auto missing = registry.answer("plugin:updater|download_and_install", Json::object());
  ASSERT_TRUE(missing && missing->is_error());
  EXPECT_EQ(missing->error, "invalid args `rid` for command `download_and_install`: expected an update handle");
}

TEST_F(UpdaterFlow, AFailingInstallerIsReportedAndTheProgramStays) {
  // Key, signature, version and package are all good here, so the sequence gets as far as the
  // installer, and its exit code is the one reported.
  offer("0.3.0", base64(sign(package, "release")));
  auto updater = plugin(base64(pub("release")), false);
  auto found = registry.answer("plugin:updater|check");
  ASSERT_TRUE(found && !found->is_error());
  auto answer = registry.answer("plugin:updater|download_and_install", {{"rid", found->value["rid"]}});
  ASSERT_TRUE(answer && answer->is_error());
  EXPECT_EQ(answer->error, "The installer failed with exit code 1");
  EXPECT_EQ(app.exited.get_future().wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
}

}  // namespace
}  // namespace quillory
