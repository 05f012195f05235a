/*
 * Tests saving a PNG chosen through a file dialog: the check of the bytes, the rules that turn the
 * dialog's choice into a path, the dialog's texts and the write itself. The fixture scripts the
 * dialog and runs the worker body at once, so the answer is there when save() returns. Its tests
 * write real files into a folder made for each test, and leftovers() shows whether a temporary
 * file stayed behind. The stages come in a fixed order: bad bytes are refused before the dialog
 * opens, and a bad path before anything is written.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "lib/clipboard/png_save.hpp"

namespace quillory {
namespace {

namespace fs = std::filesystem;

// This starts like a PNG but is no complete image. That is enough, because saving checks the
// signature and copies the bytes without decoding them.
const Bytes kPng = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 1, 2, 3};

// A file that cannot be opened reads as empty, so a missing file shows up as a mismatch with the
// expected bytes.
Bytes read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, closed at the end of the statement, so the content is in the file
// before the next step looks at it.
void write_all(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

TEST(PngSavePath, LocalPathAndExtensionRules) {
  struct Row {
    // Each choice is a path followed by a URI; the rows fill in one of the two, or neither.
    SaveDialogChoice choice;
    std::string expected;  // the path, or the error text
  };
  const std::string ext = kNotPngExtensionText;
  const std::string local = kNotLocalPathText;
  // The last extension of the file name counts, in any letter case: "a.jpg.png" passes,
  // "a.png.jpg" and "dir.png/a" do not, and a bare ".png" is a name without an extension. Bytes
  // that are not UTF-8 are kept as they are. A URI must be a file URI with no host or localhost;
  // "%20" becomes a space, while "%00" and the broken escape "%2." are refused. A good local URI
  // still has to pass the extension rule, as the "x.jpg" row shows.
  const std::vector<Row> rows = {
      {{"/home/u/a.png", ""}, "/home/u/a.png"},
      {{"/home/u/a.PNG", ""}, "/home/u/a.PNG"},
      {{"/home/u/a.pNg", ""}, "/home/u/a.pNg"},
      {{"/home/u/a.jpg.png", ""}, "/home/u/a.jpg.png"},
      {{"/home/u/\xff\xfe.png", ""}, "/home/u/\xff\xfe.png"},
      {{"/home/u/.png", ""}, ext},
      {{"/home/u/a", ""}, ext},
      {{"/home/u/a.", ""}, ext},
      {{"/home/u/a.jpg", ""}, ext},
      {{"/home/u/a.png.jpg", ""}, ext},
      {{"/home/u/a.p\xffg", ""}, ext},
      {{"/home/u/dir.png/a", ""}, ext},
      {{"", "file:///home/u/a%20b.png"}, "/home/u/a b.png"},
      {{"", "FILE://localhost/home/u/x.png"}, "/home/u/x.png"},
      {{"", "file:///home/u/x.jpg"}, ext},
      {{"", "sftp://host/home/u/x.png"}, local},
      {{"", "file://otherhost/home/u/x.png"}, local},
      {{"", "file:///home/u/%00.png"}, local},
      {{"", "file:///home/u/x%2.png"}, local},
      {{"", ""}, local},
  };
  for (const auto& r : rows) {
    auto got = checked_png_save_path(r.choice);
    std::string shown = got ? got->string() : got.error();
    EXPECT_EQ(shown, r.expected) << "path=" << r.choice.path << " uri=" << r.choice.uri;
  }
}

class PngSaveFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs that happen side by side out of each other's
    // folders.
    dir_ = fs::temp_directory_path() / ("quillory-png-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended early may have left a folder of the same name, which would spoil the checks
    // of leftovers().
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the command with a dialog that answers `choice`, the write inline.
  Result<bool> save(Bytes bytes, std::optional<SaveDialogChoice> choice) {
    // The answer arrives through a callback, so an empty optional means that the callback was
    // never called. The callbacks hold locals by reference, which works because the dialog and the
    // worker both finish before this function returns.
    std::optional<Result<bool>> answer;
    dialog_calls_ = 0;
    save_png_image_file_with(
        "clipboard-2025-03-07-090502.png", std::move(bytes), [&](Result<bool> r) { answer.emplace(std::move(r)); },
        [&](SaveDialogOptions options, SaveDialogDone done) {
          ++dialog_calls_;
          last_options_ = options;
          done(choice);
        },
        [](std::function<void()> body) {
          body();
          return VoidResult{};
        });
    EXPECT_TRUE(answer.has_value());
    // The check above does not stop the function, so a missing answer is turned into an error
    // instead of reading an empty optional.
    return answer.value_or(make_error("no answer"));
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // A directory iterator gives no fixed order, so the names are sorted to be comparable with a
    // literal list.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  int dialog_calls_ = 0;
  SaveDialogOptions last_options_;
};

TEST_F(PngSaveFile, RefusesDataWithoutTheSignatureBeforeAnyDialog) {
  // The three inputs are a signature cut to seven of its eight bytes, the start of another format,
  // and no data at all.
  for (const Bytes& bad :
       {Bytes(kPng.begin(), kPng.begin() + 7), Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0}, Bytes{}}) {
    auto r = save(bad, SaveDialogChoice{(dir_ / "x.png").string(), ""});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kNotPngText);
    EXPECT_EQ(dialog_calls_, 0);
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(PngSaveFile, AsksWithThePngFilterAndWritesTheBytesUnchanged) {
  // The upper-case extension must survive: the file is written under the name chosen, not a
  // corrected one.
  auto r = save(kPng, SaveDialogChoice{(dir_ / "shot.PNG").string(), ""});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(last_options_.filter_name, "PNG Image");
  EXPECT_EQ(last_options_.extensions, std::vector<std::string>{"png"});
  EXPECT_EQ(last_options_.suggested_name, "clipboard-2025-03-07-090502.png");
  EXPECT_EQ(read_all(dir_ / "shot.PNG"), kPng);
  EXPECT_EQ(leftovers(), std::vector<std::string>{"shot.PNG"});
}

TEST(PngSaveDialog, SpeaksTheProgramsLanguage) {
  struct Case {
    std::uint8_t language;
    const char* title;
    const char* accept;
    const char* cancel;
  };
  // Language 7 has no texts of its own and falls back to the same English ones as 0.
  for (const Case& c : {Case{0, "Save image to file", "_Save", "_Cancel"},
                        Case{1, "Guardar la imagen en un archivo", "_Guardar", "_Cancelar"},
                        Case{2, "Salvar a imagem em um arquivo", "_Salvar", "_Cancelar"},
                        Case{7, "Save image to file", "_Save", "_Cancel"}}) {
    auto options = png_save_dialog_options("a.png", c.language);
    EXPECT_EQ(options.title, c.title) << int(c.language);
    EXPECT_EQ(options.accept_label, c.accept) << int(c.language);
    EXPECT_EQ(options.cancel_label, c.cancel) << int(c.language);
    EXPECT_EQ(options.filter_name, "PNG Image");
  }
}

TEST_F(PngSaveFile, CancelAndRefusedPathsWriteNothing) {
  auto cancelled = save(kPng, std::nullopt);
  ASSERT_TRUE(cancelled.ok());
  // Cancelling is a success that carries false, which sets it apart from both a finished save and
  // an error.
  EXPECT_FALSE(*cancelled);
  auto jpg = save(kPng, SaveDialogChoice{(dir_ / "x.jpg").string(), ""});
  ASSERT_FALSE(jpg.ok());
  EXPECT_EQ(jpg.error(), kNotPngExtensionText);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(PngSaveFile, ReplacesAnExistingFileKeepingItsModeAndLinks) {
  // The old content is longer than kPng, so a write that failed to drop the old tail would show.
  write_all(dir_ / "old.png", "previous content that is longer than the new one");
  ::chmod((dir_ / "old.png").c_str(), 0640);
  fs::create_symlink(dir_ / "old.png", dir_ / "link.png");

  ASSERT_TRUE(save(kPng, SaveDialogChoice{(dir_ / "old.png").string(), ""}).ok());
  EXPECT_EQ(read_all(dir_ / "old.png"), kPng);
  EXPECT_EQ(fs::status(dir_ / "old.png").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // One extra byte makes this write distinguishable from the one before it.
  Bytes other = kPng;
  other.push_back(42);
  ASSERT_TRUE(save(other, SaveDialogChoice{(dir_ / "link.png").string(), ""}).ok());
  // Saving through the link replaces the content of old.png and leaves the link a link.
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.png"));
  EXPECT_EQ(read_all(dir_ / "old.png"), other);
  EXPECT_EQ(leftovers(), (std::vector<std::string>{"link.png", "old.png"}));
}

TEST_F(PngSaveFile, AFailedWriteLeavesWhatWasThere) {
  // A folder named like the file: the rename fails after the bytes were written aside.
  fs::create_directories(dir_ / "taken.png" / "inside");
  auto r = save(kPng, SaveDialogChoice{(dir_ / "taken.png").string(), ""});
  ASSERT_FALSE(r.ok());
  // Only the prefix is compared here; what follows it is the text for the failed rename.
  EXPECT_EQ(r.error().rfind(kWriteFailedPrefix, 0), 0u) << r.error();
  EXPECT_TRUE(fs::is_directory(dir_ / "taken.png" / "inside"));

  auto missing = save(kPng, SaveDialogChoice{(dir_ / "no-such-folder" / "x.png").string(), ""});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), std::string(kWriteFailedPrefix) + "No such file or directory");
  // Neither failure leaves a temporary file: the folder that stood in the way is the one entry.
  EXPECT_EQ(leftovers(), std::vector<std::string>{"taken.png"});
}

TEST_F(PngSaveFile, WritesUnderTheLongestLegalFileNames) {
  // The temporary file beside the target has a short name of its own, so 255-byte names work.
  for (std::size_t length : {248u, 251u, 255u}) {
    // Four characters are kept for ".png": a length of 255 gives 251 times 'n' plus the extension.
    std::string name = std::string(length - 4, 'n') + ".png";
    auto r = save(kPng, SaveDialogChoice{(dir_ / name).string(), ""});
    ASSERT_TRUE(r.ok()) << length << ": " << r.error();
    EXPECT_EQ(read_all(dir_ / name), kPng);
    fs::remove(dir_ / name);
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(PngSaveFile, WritesThroughOwnLinksOnlyAndRefusesAnotherUsersLink) {
  write_all(dir_ / "target.png", "old");
  fs::create_symlink(dir_ / "target.png", dir_ / "mine.png");
  fs::create_symlink("mine.png", dir_ / "chain.png");  // relative, through a second link of ours
  ASSERT_TRUE(save(kPng, SaveDialogChoice{(dir_ / "chain.png").string(), ""}).ok());
  EXPECT_EQ(read_all(dir_ / "target.png"), kPng);

  // The part above runs for every user. Skipping leaves the test here, before the steps that need
  // the right to change a link's owner.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  write_all(dir_ / "victim.png", "keep me");
  fs::create_symlink(dir_ / "victim.png", dir_ / "planted.png");
  // lchown changes the owner of the link itself, where chown would follow it and change
  // victim.png.
  ASSERT_EQ(::lchown((dir_ / "planted.png").c_str(), 4242, 4242), 0);
  // This link is our own but leads to the foreign one, so checking the owner of the first link
  // alone would not be enough.
  fs::create_symlink("planted.png", dir_ / "via-mine.png");
  for (const char* chosen : {"planted.png", "via-mine.png"}) {
    auto r = save(kPng, SaveDialogChoice{(dir_ / chosen).string(), ""});
    ASSERT_FALSE(r.ok()) << chosen;
    EXPECT_EQ(r.error(), std::string(kWriteFailedPrefix) + kForeignLinkText);
  }
  EXPECT_EQ(read_all(dir_ / "victim.png"), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
  EXPECT_TRUE(fs::is_symlink(dir_ / "planted.png"));
}

}  // namespace
}  // namespace quillory
