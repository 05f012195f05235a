// The updater from check to the installer hand-off for a 20 MB package on loopback, against the
// same work done with curl and `minisign -V`; the counter "ratio" is the updater's time over
// theirs in this run (goal: at most 1.2).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>

#include "plugins/updater/updater_plugin.hpp"
#include "support/fake_app.hpp"
#include "support/fake_registry.hpp"
#include "support/release_server.hpp"

namespace quillory {
namespace {

// The stream-buffer iterators copy raw bytes without skipping whitespace; a path that cannot be
// opened gives an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void BM_UpdaterCheckToHandOff20MB(benchmark::State& state) {
  if (sodium_init() < 0) return state.SkipWithError("libsodium");
  // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
  char tmpl[] = "/tmp/quillory-bench-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  auto pkg = dir / "q.deb";
  {
    std::string bytes(20 << 20, '\0');
    // The header takes exactly 24 bytes, 8 for the archive magic and 16 for the padded member
    // name, and the filler below starts at index 24.
    std::memcpy(bytes.data(), "!<arch>\ndebian-binary   ", 24);
    for (std::size_t i = 24; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    // The temporary stream is flushed and closed at the end of this statement, so minisign signs
    // the complete package.
    std::ofstream(pkg, std::ios::binary) << bytes;
  }
  std::string q = " >/dev/null 2>&1";
  // With -W the key has no password and nothing waits for input. Signing runs only when key
  // generation returned 0, and it leaves q.deb.minisig beside the package.
  if (std::system(("minisign -G -W -p " + (dir / "k.pub").string() + " -s " + (dir / "k.key").string() + q).c_str()) ||
      std::system(("minisign -S -s " + (dir / "k.key").string() + " -m " + pkg.string() + q).c_str()))
    return state.SkipWithError("minisign is needed");
  test_support::ReleaseServer server;
  server.answer("/q.deb", test_support::ok_answer(slurp(pkg)));
  // 9.0.0 is above the current_version of 0.2.5 set in the loop, so the check has an update to
  // offer.
  server.answer("/latest.json", test_support::ok_answer(Json{
                                    {"version", "9.0.0"},
                                    {"platforms",
                                     {{std::string(release_platform()),
                                       {{"url", server.url("/q.deb")},
                                        {"signature", test_support::base64_text(slurp(pkg.string() + ".minisig"))}}}}}}
                                                            .dump()));
  // -f turns an HTTP error into a failing exit status, and && then skips the verification, so a
  // broken download cannot count as a fast run.
  const std::string tool = "curl -sf -o " + (dir / "got.deb").string() + " " + server.url("/q.deb") +
                           " && minisign -Vq -p " + (dir / "k.pub").string() + " -x " + pkg.string() + ".minisig -m " +
                           (dir / "got.deb").string();
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    // Options, app, registry and plugin are built anew for each iteration and before t0, which
    // keeps their set-up out of the measured time.
    UpdaterOptions o;
    o.endpoints = {server.url("/latest.json")};
    o.pubkey = test_support::base64_text(slurp(dir / "k.pub"));
    o.current_version = "0.2.5";
    o.allow_loopback_http = true;
    // /bin/true stands in for the installer and the restart, so the run changes nothing on the
    // machine.
    o.installer_command = [](const std::filesystem::path&) { return std::vector<std::string>{"/bin/true"}; };
    o.restart_command = {"/bin/true"};
    test_support::FakeApp app{test_support::FakeApp::Posts::RunAtOnce};
    test_support::FakeRegistry reg;
    UpdaterPlugin plugin(o);
    plugin.register_commands(reg);
    (void)plugin.initialize(app);
    auto t0 = std::chrono::steady_clock::now();
    std::promise<Reply> checked;
    reg.invoke("plugin:updater|check", Json::object(), [&](Reply r) { checked.set_value(std::move(r)); });
    Reply found = checked.get_future().get();
    if (found.is_error() || found.value.is_null()) return state.SkipWithError("no update offered");
    // Only an error reply is handled here: it sets -1 so that the wait below ends instead of
    // blocking for good.
    reg.invoke("plugin:updater|download_and_install", {{"rid", found.value["rid"]}}, [&](Reply r) {
      if (r.is_error()) app.exited.set_value(-1);
    });
    int code = app.exited.get_future().get();
    auto t1 = std::chrono::steady_clock::now();
    if (code != 0) return state.SkipWithError("the update was not handed over");
    // The reference work follows directly in the same iteration, so both sides meet similar
    // machine conditions.
    if (std::system(tool.c_str()) != 0) return state.SkipWithError("curl + minisign failed");
    auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t2 - t1).count();
    // Only the span from t0 to t1 is reported; the time of curl and minisign goes into the ratio
    // alone.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  // This divides the totals, not the single runs: 3.0 s against 2.5 s gives 1.2.
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (20 << 20));
  // With an error_code a failed clean-up does not throw.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_UpdaterCheckToHandOff20MB)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillory
