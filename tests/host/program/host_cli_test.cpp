// Tests of the bitmorph program end to end: it runs as a separate process on real files, with
// the built module, and its outputs are compared with the plain reference rule.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/image_io/bit_image.h"
#include "host/image_io/pbm_io.h"
#include "host/image_io/png_io.h"
#include "host/image_io/tiff_io.h"
#include "host/module_access/atomic_file.h"
#include "host/module_access/image_file.h"
#include "host/program/batch_run.h"
#include "host/program/options.h"
#include "tests/modules/morphology/kernels/filter_core_reference.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kHost = BITMORPH_HOST_BINARY;
const std::string kModule = BITMORPH_MODULE_FILE;
const std::string kWrongApiModule = BITMORPH_WRONG_API_MODULE;
const fs::path kSources = BITMORPH_SOURCE_DIR;

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int decode_status(int raw) {
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

// `folder`: the working folder of the program; empty: the test's own.
pid_t spawn_host(const std::vector<std::string>& args, const fs::path& out, int err_fd,
                 const fs::path& err_path, const fs::path& in = "/dev/null",
                 const fs::path& folder = {}) {
  std::vector<std::string> all = {kHost};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (err_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, kHost.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << "cannot start " << kHost;
  return rc == 0 ? pid : -1;
}

class HostCli : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "bitmorph-cli-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directory(dir_ / "out");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A run that hangs is killed after two minutes and reported, instead of hanging the suite.
  // `in`: the file that standard input reads; `folder`: the working folder (empty: the test's).
  Outcome run(std::vector<std::string> args, const fs::path& in = "/dev/null",
              const fs::path& folder = {}) {
    const pid_t pid = spawn_host(args, dir_ / "stdout", -1, dir_ / "stderr", in, folder);
    Outcome o;
    int raw = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    pid_t done = 0;
    while (pid > 0 && (done = waitpid(pid, &raw, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (pid > 0 && done == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &raw, 0);
      ADD_FAILURE() << "bitmorph hung and was killed";
    } else if (done == pid) {
      o.status = decode_status(raw);
    }
    o.out = slurp(dir_ / "stdout");
    o.err = slurp(dir_ / "stderr");
    return o;
  }

  std::string file(const std::string& name) const { return (dir_ / name).string(); }
  std::string out(const std::string& name) const { return (dir_ / "out" / name).string(); }
  std::vector<std::string> outputs() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "out")) names.push_back(e.path().string());
    return names;
  }

  void write_pbm_file(const std::string& path, const BitImage& image, PbmForm form) {
    write_file_atomically(path, write_pbm(image, form));
  }
  void write_text(const std::string& path, const std::string& text) {
    write_file_atomically(path,
                          std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  BitImage read_image(const std::string& path) {
    const std::vector<uint8_t> bytes = read_whole_file(path);
    if (looks_like_png(bytes)) return read_png(bytes).image;
    return read_pbm(bytes);
  }

  fs::path dir_;
};

BitImage random_image(int32_t width, int32_t height, uint32_t seed, int black_percent = 50) {
  std::mt19937 random(seed);
  BitImage image = BitImage::make(width, height);
  // Blobs of black rather than salt and pepper, so that several passes keep changing pixels.
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) image.set_pixel(x, y, true);
  }
  std::uniform_int_distribution<int32_t> px(0, width - 1), py(0, height - 1);
  const int64_t area = static_cast<int64_t>(width) * height;
  for (int64_t painted = 0; painted < area * black_percent / 100;) {
    const int32_t cx = px(random), cy = py(random), r = static_cast<int32_t>(random() % 4);
    for (int32_t y = std::max(0, cy - r); y <= std::min(height - 1, cy + r); ++y) {
      for (int32_t x = std::max(0, cx - r); x <= std::min(width - 1, cx + r); ++x) {
        if (image.pixel(x, y)) ++painted;
        image.set_pixel(x, y, false);
      }
    }
  }
  return image;
}

// The passes that the module's driver runs for `limit` and `alternating` (0 or 1), each a
// plain reference pass.
BitImage reference_run(const BitImage& input, int32_t limit, int32_t alternating) {
  std::vector<uint8_t> pixels = input.bits;
  int32_t positive_step = -1, negative_step = 1;
  if (alternating != 0) (limit < 0 ? negative_step : positive_step) = 0;
  while (limit != 0) {
    pixels = reference::reference_image_pass(pixels.data(), input.width, input.height, input.stride,
                                             limit < 0);
    limit += limit > 0 ? positive_step : negative_step;
    if (alternating != 0) limit = -limit;
  }
  BitImage out = input;
  out.bits = pixels;
  out.clear_padding();
  return out;
}

TEST_F(HostCli, RoundTripsEveryFormatWithoutFiltering) {
  const BitImage image = random_image(77, 19, 1);
  struct Case {
    const char* input;
    PbmForm form;
    const char* output;
    std::vector<std::string> extra;
    const char* magic;
  };
  const Case cases[] = {
      {"in.pbm", PbmForm::raw, "a.pbm", {}, "P4"},
      {"in.pbm", PbmForm::plain, "b.pbm", {"--plain"}, "P1"},
      {"in.pbm", PbmForm::raw, "c.png", {}, "\x89PNG"},
      {"in.pbm", PbmForm::plain, "d.PNG", {}, "\x89PNG"},
  };
  for (const Case& c : cases) {
    write_pbm_file(file(c.input), image, c.form);
    std::vector<std::string> args = {file(c.input), "-o", out(c.output)};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Outcome o = run(args);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "") << "stderr is not a terminal: no progress bar";
    EXPECT_EQ(slurp(out(c.output)).substr(0, std::string(c.magic).size()), c.magic);
    EXPECT_TRUE(same_pixels(read_image(out(c.output)), image)) << c.output;
  }
  // And the PNG written above as input.
  const Outcome o = run({out("c.png"), "-o", out("e.pbm")});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(same_pixels(read_image(out("e.pbm")), image));
}

TEST_F(HostCli, ResultsEqualThePlainRuleRepeated) {
  struct Case {
    std::vector<std::string> options;
    int32_t limit;
    int32_t alternating;
  };
  const Case cases[] = {
      {{"--erode", "1"}, -1, 0},       {{"--erode", "3"}, -3, 0},
      {{"--dilate", "2"}, 2, 0},       {{"-n", "-2", "--alternate"}, -2, 1},
      {{"--dilate", "2", "-a"}, 2, 1}, {{"--iterations", "4"}, 4, 0},
      {{"--erode", "40"}, -40, 0},  // stops early once nothing changes
  };
  const std::pair<int32_t, int32_t> sizes[] = {{1, 1}, {9, 5}, {70, 33}, {301, 211}};
  uint32_t seed = 100;
  for (const auto& [width, height] : sizes) {
    const BitImage input = random_image(width, height, ++seed, 40);
    write_pbm_file(file("in.pbm"), input, PbmForm::raw);
    for (const Case& c : cases) {
      const BitImage expected = reference_run(input, c.limit, c.alternating);
      for (const char* threads : {"on", "off"}) {
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--threads", threads, file("in.pbm"), "-o", out("r.png")});
        const Outcome o = run(args);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_TRUE(same_pixels(read_image(out("r.png")), expected))
            << width << " x " << height << " limit " << c.limit << " alternating " << c.alternating
            << " threads " << threads;
      }
    }
  }
}

// Every page of a document is filtered, in order; TIFF pages keep their resolution and
// orientation; several pages cannot go to PNG.
TEST_F(HostCli, EveryPageOfADocumentIsFiltered) {
  std::vector<Page> pages;
  for (int k = 0; k < 3; ++k) {
    Page page{random_image(40 + 30 * k, 20 + k, 300 + static_cast<uint32_t>(k), 40), {}};
    page.info.x_resolution = page.info.y_resolution = 200.0F + static_cast<float>(k);
    page.info.resolution_unit = 2;
    page.info.orientation = static_cast<uint16_t>(1 + k);
    pages.push_back(std::move(page));
  }
  write_file_atomically(file("pages.tif"), write_tiff(pages, TiffCompression::g4));
  write_file_atomically(file("pages.pbm"), encode_document(pages, ImageFormat::pbm, {}));
  struct Case {
    const char* input;
    const char* output;
    std::vector<std::string> extra;
    bool keeps_info;
  };
  const Case cases[] = {
      {"pages.tif", "a.tif", {}, true},
      {"pages.tif", "b.tiff", {"--compress", "lzw"}, true},
      {"pages.tif", "c.pbm", {}, false},  // with a note: see below
      {"pages.pbm", "d.pbm", {"--plain"}, false},
      {"pages.pbm", "e.tif", {"--compress", "none"}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--erode", "2", file(c.input), "-o", out(c.output)};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Outcome o = run(args);
    ASSERT_EQ(o.status, 0) << c.output << ": " << o.err;
    const std::string note = "bitmorph: note: " + out(c.output) +
                             ": PBM holds no resolution or orientation: the input's 200 dpi and "
                             "orientation 2 are not kept\n";
    EXPECT_EQ(o.err, std::string(c.input) == "pages.tif" && !c.keeps_info ? note : "") << c.output;
    const LoadedDocument written = load_document(out(c.output));
    ASSERT_EQ(written.pages.size(), pages.size()) << c.output;
    for (size_t k = 0; k < pages.size(); ++k) {
      EXPECT_TRUE(same_pixels(written.pages[k].image, reference_run(pages[k].image, -2, 0)))
          << c.output << " page " << k;
      if (c.keeps_info) {
        EXPECT_EQ(written.pages[k].info.x_resolution, pages[k].info.x_resolution);
        EXPECT_EQ(written.pages[k].info.orientation, pages[k].info.orientation);
      }
    }
  }
  const Outcome png = run({"--erode", "1", file("pages.tif"), "-o", out("f.png")});
  EXPECT_EQ(png.status, 1);
  EXPECT_NE(png.err.find("f.png: a PNG file holds one image"), std::string::npos) << png.err;
  const Outcome compress =
      run({"--erode", "1", file("pages.tif"), "-o", out("g.pbm"), "--compress", "lzw"});
  EXPECT_EQ(compress.status, 2);
  EXPECT_EQ(outputs().size(), 5u) << "the refused runs wrote nothing";
}

TEST_F(HostCli, SamplePageGivesTheReferenceOpening) {
  const std::string sample = (kSources / "samples" / "page.pbm").string();
  const BitImage input = read_pbm(read_whole_file(sample));
  const Outcome o = run({"--erode", "1", "--alternate", sample, "-o", out("opened.pbm")});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(same_pixels(read_image(out("opened.pbm")), reference_run(input, -1, 1)));
}

// Standard input is read by content; standard output gets the input's format unless --format
// says otherwise.
TEST_F(HostCli, PipesKeepTheInputFormatUnlessToldOtherwise) {
  const BitImage input = random_image(83, 29, 41, 45);
  write_pbm_file(file("in.pbm"), input, PbmForm::raw);
  write_file_atomically(file("in.tif"), write_tiff({{Page{input, {}}}}, TiffCompression::g4));
  const BitImage expected = reference_run(input, -2, 0);
  struct Case {
    const char* stdin_file;
    std::vector<std::string> extra;
    std::string magic;
  };
  const Case cases[] = {
      {"in.pbm", {}, "P4"},
      {"in.tif", {}, "II*"},
      {"in.pbm", {"--format", "tiff"}, "II*"},
      {"in.tif", {"--format", "png"}, "\x89PNG"},
      {"in.tif", {"--format", "pbm", "--plain"}, "P1"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--erode", "2", "-", "-o", "-"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Outcome o = run(args, file(c.stdin_file));
    ASSERT_EQ(o.status, 0) << c.stdin_file << ": " << o.err;
    EXPECT_EQ(o.out.substr(0, c.magic.size()), c.magic) << c.stdin_file;
    const std::span bytes(reinterpret_cast<const uint8_t*>(o.out.data()), o.out.size());
    const LoadedDocument written = read_document(bytes, "stdout");
    ASSERT_EQ(written.pages.size(), 1u);
    EXPECT_TRUE(same_pixels(written.pages[0].image, expected)) << c.stdin_file << " " << c.magic;
  }
  // A file output from standard input takes the format of its own name.
  const Outcome o = run({"--erode", "2", "-", "-o", out("from-pipe.png")}, file("in.tif"));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(same_pixels(read_image(out("from-pipe.png")), expected));
}

// A batch goes on past a file that fails, names it, and counts what was written.
TEST_F(HostCli, BatchGoesOnPastAFileThatFails) {
  std::vector<BitImage> inputs;
  std::vector<std::string> names = {"a.pbm", "b.tif", "c.pbm", "d.png"};
  for (size_t k = 0; k < names.size(); ++k) {
    inputs.push_back(random_image(50 + 7 * static_cast<int32_t>(k), 31, 60 + k, 45));
    const ImageFormat format = *output_format_for(names[k]);
    write_file_atomically(file(names[k]), encode_document({{Page{inputs.back(), {}}}}, format, {}));
  }
  const std::string damaged = (kSources / "samples" / "bad" / "truncated.tif").string();
  for (const char* jobs : {"1", "3"}) {
    fs::remove_all(dir_ / "out");
    std::vector<std::string> args = {"--dilate", "1", "-j", jobs, "-O", out("")};
    for (size_t k = 0; k < names.size(); ++k) {
      args.push_back(file(names[k]));
      if (k == 1) args.push_back(damaged);
    }
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("bitmorph: " + damaged + ": page 1: damaged pixel data"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("bitmorph: 4 of 5 files written, 1 failed\n"), std::string::npos) << o.err;
    ASSERT_EQ(outputs().size(), names.size()) << "no output for the damaged file";
    for (size_t k = 0; k < names.size(); ++k) {
      EXPECT_TRUE(same_pixels(load_document(out(names[k])).pages.at(0).image,
                              reference_run(inputs[k], 1, 0)))
          << names[k] << " with -j " << jobs;
    }
  }
}

// --skip-existing leaves outputs newer than their inputs alone, so a batch resumes; the list
// of --files-from may end its lines in CR LF and come from standard input.
TEST_F(HostCli, InterruptedBatchResumesWithSkipExisting) {
  const BitImage first = random_image(40, 20, 71, 45), second = random_image(30, 25, 72, 45);
  write_pbm_file(file("one.pbm"), first, PbmForm::raw);
  write_pbm_file(file("two.pbm"), second, PbmForm::raw);
  write_text(file("list.txt"), file("one.pbm") + "\r\n" + file("two.pbm") + "\r\n\r\n");
  Outcome o = run({"-e", "1", "--files-from", file("list.txt"), "-O", out("")});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("2 of 2 files written"), std::string::npos) << o.err;

  // "one" is done and newer than its input; "two" was never finished.
  fs::remove(out("two.pbm"));
  write_pbm_file(out("one.pbm"), BitImage::make(1, 1), PbmForm::raw);  // marks it as kept
  o = run({"-e", "1", "--skip-existing", "--files-from", "-", "-O", out("")}, file("list.txt"));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("1 of 2 files written, 1 skipped (up to date)"), std::string::npos) << o.err;
  EXPECT_EQ(read_image(out("one.pbm")).width, 1) << "an up-to-date output is left alone";
  EXPECT_TRUE(same_pixels(read_image(out("two.pbm")), reference_run(second, -1, 0)));

  // An input changed after its output is done again.
  fs::last_write_time(out("one.pbm"), fs::last_write_time(file("one.pbm")) - std::chrono::hours(1));
  o = run({"-e", "1", "--skip-existing", file("one.pbm"), file("two.pbm"), "-O", out("")});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("1 of 2 files written, 1 skipped"), std::string::npos) << o.err;
  EXPECT_TRUE(same_pixels(read_image(out("one.pbm")), reference_run(first, -1, 0)));
}

// --open N and --close N are N passes of one kind, then N of the other: two module runs.
TEST_F(HostCli, OpenAndCloseAreTwoRuns) {
  const BitImage input = random_image(97, 61, 81, 45);
  write_pbm_file(file("in.pbm"), input, PbmForm::raw);
  struct Case {
    const char* option;
    int32_t count;
    int32_t first_limit;  // the module's signed count: erosions < 0
  };
  const Case cases[] = {{"--open", 1, -1}, {"--open", 3, -3}, {"--close", 2, 2}};
  for (const Case& c : cases) {
    const BitImage expected =
        reference_run(reference_run(input, c.first_limit, 0), -c.first_limit, 0);
    const Outcome o = run({c.option, std::to_string(c.count), file("in.pbm"), "-o", out("r.pbm")});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(same_pixels(read_image(out("r.pbm")), expected)) << c.option << " " << c.count;
  }
}

// Options on the command line win over a preset, --alternate=false included; --threads takes
// its values in any case.
TEST_F(HostCli, CommandLineWinsOverAPreset) {
  const BitImage input = random_image(64, 40, 91, 45);
  write_pbm_file(file("in.pbm"), input, PbmForm::raw);
  write_text(file("preset.xml"),
             "<BitmorphSettings>\n\t<FilteringIterationsLimit>-2</FilteringIterationsLimit>\n"
             "\t<Alternating>1</Alternating>\n</BitmorphSettings>\n");
  struct Case {
    std::vector<std::string> options;
    int32_t limit;
    int32_t alternating;
  };
  const Case cases[] = {
      {{}, -2, 1},
      {{"--alternate=false"}, -2, 0},
      {{"--alternate=false", "--threads", "ON"}, -2, 0},
      {{"-d", "1", "--threads", "False"}, 1, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--settings", file("preset.xml"), file("in.pbm"), "-o",
                                     out("r.pbm")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome o = run(args);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(same_pixels(read_image(out("r.pbm")), reference_run(input, c.limit, c.alternating)))
        << c.options.size();
  }
}

// An output written over an old file keeps that file's mode; a new one gets the umask's.
// A PNG's resolution (pHYs) reaches a TIFF and back; a batch names each file that drops
// something its format cannot hold, once.
TEST_F(HostCli, ResolutionTravelsThroughPngAndDropsAreNamed) {
  Page page{random_image(64, 30, 310, 40), {}};
  page.info = PageInfo{300, 300, kResolutionInch, 8};
  write_file_atomically(file("rotated.tif"), write_tiff({{page}}, TiffCompression::g4));
  ASSERT_EQ(run({"-e", "1", file("rotated.tif"), "-o", out("a.png")}).status, 0);
  ASSERT_EQ(run({"-e", "1", out("a.png"), "-o", out("b.tif")}).status, 0);
  const PageInfo back = load_document(out("b.tif")).pages.at(0).info;
  EXPECT_NEAR(back.x_resolution, 118.11, 0.005);
  EXPECT_EQ(back.resolution_unit, kResolutionCentimetre);
  EXPECT_EQ(back.orientation, 1);  // PNG had no place for it

  const Outcome batch =
      run({"-e", "1", file("rotated.tif"), out("a.png"), "--format", "pbm", "-O", out("pbm")});
  ASSERT_EQ(batch.status, 0) << batch.err;
  const std::string expected =
      "bitmorph: note: " + out("pbm/rotated.pbm") +
      ": PBM holds no resolution or orientation: the input's 300 dpi and orientation 8 are not "
      "kept\nbitmorph: note: " +
      out("pbm/a.pbm") + ": PBM holds no resolution: the input's 118.11 pixels/cm is not kept\n";
  EXPECT_NE(batch.err.find(expected.substr(0, expected.find('\n') + 1)), std::string::npos)
      << batch.err;
  EXPECT_NE(batch.err.find(expected.substr(expected.find('\n') + 1)), std::string::npos)
      << batch.err;
}

// An output that is a symbolic link is written through: the link stays, its file is replaced
// (made, for a link that points nowhere yet), as editors and ImageMagick do.
TEST_F(HostCli, OutputThroughASymbolicLinkReplacesTheFileItNames) {
  const BitImage image = random_image(20, 12, 96);
  write_pbm_file(file("in.pbm"), image, PbmForm::raw);
  fs::create_directories(dir_ / "real");
  write_text(file("real/kept.pbm"), "old");
  fs::create_symlink("../real/kept.pbm", dir_ / "out" / "link.pbm");
  fs::create_symlink("link.pbm", dir_ / "out" / "chain.pbm");
  fs::create_symlink("made.pbm", dir_ / "out" / "dangling.pbm");
  for (const char* name : {"link.pbm", "chain.pbm", "dangling.pbm"}) {
    const Outcome o = run({"-e", "1", file("in.pbm"), "-o", out(name)});
    ASSERT_EQ(o.status, 0) << name << ": " << o.err;
    EXPECT_TRUE(fs::is_symlink(out(name))) << name;
  }
  const BitImage expected = reference_run(image, -1, 0);  // --erode 1
  EXPECT_TRUE(same_pixels(load_image(file("real/kept.pbm")).image, expected));
  EXPECT_TRUE(same_pixels(load_image(out("made.pbm")).image, expected));
  EXPECT_EQ(outputs().size(), 4u) << "nothing else beside the links";
}

TEST_F(HostCli, OverwrittenOutputKeepsItsMode) {
  write_pbm_file(file("in.pbm"), random_image(20, 20, 95), PbmForm::raw);
  write_text(out("kept.pbm"), "old");
  fs::permissions(out("kept.pbm"), fs::perms(0664));
  const mode_t old_mask = umask(022);
  const Outcome first = run({"-e", "1", file("in.pbm"), "-o", out("kept.pbm")});
  const Outcome second = run({"-e", "1", file("in.pbm"), "-o", out("new.pbm")});
  umask(old_mask);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(fs::status(out("kept.pbm")).permissions(), fs::perms(0664));
  EXPECT_EQ(fs::status(out("new.pbm")).permissions(), fs::perms(0644));
}

// A size over the limit is refused from the header: the 450 MB of pixel data announced here
// are a hole in the file, or never come down the pipe, which stays open.
TEST_F(HostCli, OversizedImageIsRefusedFromItsHeader) {
  const std::string header = "P4\n60000 60000\n";
  write_text(file("huge.pbm"), header);
  fs::resize_file(file("huge.pbm"), header.size() + 7500ULL * 60000);
  Outcome o = run({"-e", "1", file("huge.pbm"), "-o", out("x.pbm")});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("huge.pbm: image size 60000 x 60000 is too large"), std::string::npos)
      << o.err;

  ASSERT_EQ(mkfifo(file("pipe").c_str(), 0600), 0);
  const int pipe_end = open(file("pipe").c_str(), O_RDWR | O_NONBLOCK);  // does not wait
  ASSERT_GE(pipe_end, 0);
  ASSERT_GE(fcntl(pipe_end, F_SETPIPE_SZ, 1 << 20), 1 << 20);
  const std::string start = header + std::string(size_t{1} << 17, '\0');
  ASSERT_EQ(write(pipe_end, start.data(), start.size()), static_cast<ssize_t>(start.size()));
  o = run({"-e", "1", "-", "-o", out("x.pbm")}, file("pipe"));
  close(pipe_end);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("standard input: image size 60000 x 60000 is too large"), std::string::npos)
      << o.err;
  EXPECT_TRUE(outputs().empty());
}

TEST_F(HostCli, EveryFailureNamesItsFileAndWritesNothing) {
  const BitImage image = random_image(20, 10, 9);
  write_pbm_file(file("in.pbm"), image, PbmForm::raw);
  write_text(file("bad-number.xml"), "<s><Alternating>yes</Alternating></s>\n");
  write_text(file("not-preset.xml"), "<a><b>1</b></a>\n");
  write_text(file("fake.so"), "not a shared object\n");
  write_text(file("white.pbm"), "P1\n2 2\n0 0\n0 0\n");
  write_text(file("no-size.xml"), "<s><ElementWidth>0</ElementWidth></s>\n");
  write_text(file("no-mask.xml"), "<s><ElementFootprint>10/1</ElementFootprint></s>\n");
  write_text(file("clear.xml"), "<s><ElementFootprint>00/00</ElementFootprint></s>\n");
  write_text(file("odd-mask.xml"),
             "<s><ElementWidth>3</ElementWidth><ElementFootprint>10/11</ElementFootprint></s>\n");
  write_text(file("short.pbm"), "P1\n3 3\n010\n11");
  write_pbm_file(file("wide.pbm"), BitImage::make(256, 1), PbmForm::raw);
  const std::string bad = (kSources / "samples" / "bad").string() + "/";
  const std::string in = file("in.pbm");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      // Inputs that cannot be read.
      {{file("missing.pbm"), "-o", out("x.pbm")}, 1, "missing.pbm: cannot open: No such file"},
      {{dir_.string(), "-o", out("x.pbm")}, 1, ": cannot read: is a directory"},
      {{bad + "truncated-p4.pbm", "-o", out("x.pbm")},
       1,
       "truncated-p4.pbm: truncated pixel data: 100 of 256 bytes"},
      {{bad + "truncated-p1.pbm", "-o", out("x.pbm")}, 1, "truncated-p1.pbm: truncated pixel data"},
      {{bad + "huge-size.pbm", "-o", out("x.pbm")},
       1,
       "huge-size.pbm: image size 100000 x 100000 is too large"},
      {{bad + "digits-overflow.pbm", "-o", out("x.pbm")}, 1, "width is too large"},
      {{bad + "zero-width.pbm", "-o", out("x.pbm")}, 1, "image size 0 x 10 has no pixels"},
      {{bad + "no-height.pbm", "-o", out("x.pbm")},
       1,
       "no-height.pbm: truncated header: no height"},
      {{bad + "bad-digit-p1.pbm", "-o", out("x.pbm")}, 1, "malformed pixel data: 'x'"},
      {{bad + "greymap-p5.pgm", "-o", out("x.pbm")}, 1, "unsupported Netpbm format P5"},
      {{bad + "empty.pbm", "-o", out("x.pbm")}, 1, "empty.pbm: empty file"},
      {{bad + "not-an-image.txt", "-o", out("x.pbm")},
       1,
       "unsupported format (not PBM, PNG or TIFF)"},
      {{bad + "truncated.png", "-o", out("x.pbm")}, 1, "truncated.png: truncated file"},
      {{bad + "bad-crc.png", "-o", out("x.pbm")}, 1, "bad-crc.png: bad PNG data"},
      {{bad + "huge-size.png", "-o", out("x.pbm")}, 1, "huge-size.png: image size 100000 x 100000"},
      {{bad + "huge-size.tif", "-o", out("x.tif")},
       1,
       "huge-size.tif: page 1: image size 1000000 x 1000000 is too large"},
      {{bad + "truncated.tif", "-o", out("x.tif")}, 1, "truncated.tif: page 1: damaged pixel data"},
      {{bad + "cut-pages.tif", "-o", out("x.tif")},
       1,
       "cut-pages.tif: page 3: cannot read its directory (TIFFFetchDirectory: Can not read"},
      {{bad + "short-strip-g4.tif", "-o", out("x.tif")},
       1,
       "short-strip-g4.tif: page 1: damaged pixel data (Fax4Decode: Premature EOF at line 40"},
      {{bad + "zeroed-g4.tif", "-o", out("x.tif")},
       1,
       "zeroed-g4.tif: page 1: damaged pixel data (Fax4Decode: Premature EOL at line 8"},
      {{bad + "bad-ifd.tif", "-o", out("x.tif")},
       1,
       "bad-ifd.tif: not a readable TIFF file (TIFFFetchDirectory: Can not read TIFF directory"},
      // Outputs that cannot be written.
      {{in, "-o", out("x.jpg")},
       2,
       "x.jpg: unsupported output format (use .pbm, .png, .tif or .tiff)"},
      {{in, "-o", out("no/such/folder/x.pbm")}, 1, "x.pbm: cannot create file: No such file"},
      // Modules that cannot be used.
      {{"--module", file("none.so"), in, "-o", out("x.pbm")}, 1, "none.so: cannot load module"},
      {{"--module", file("fake.so"), in, "-o", out("x.pbm")}, 1, "fake.so: cannot load module"},
      {{"--module", kWrongApiModule, in, "-o", out("x.pbm")},
       1,
       "module API version 1010000 is not supported (this host needs 1020000)"},
      // Presets that cannot be read.
      {{"--settings", file("none.xml"), in, "-o", out("x.pbm")}, 1, "none.xml: cannot open"},
      {{"--settings", file("bad-number.xml"), in, "-o", out("x.pbm")},
       1,
       "bad-number.xml: \"Alternating\" is not an integer (\"yes\")"},
      {{"--settings", file("not-preset.xml"), in, "-o", out("x.pbm")},
       1,
       "not-preset.xml: not a settings file"},
      {{"--settings", file("no-size.xml"), in, "-o", out("x.pbm")},
       1,
       "no-size.xml: the element's size 0 is not in range 1 to 32767"},
      {{"--settings", file("no-mask.xml"), in, "-o", out("x.pbm")},
       1,
       "no-mask.xml: \"10/1\" is not a footprint"},
      {{"--settings", file("clear.xml"), in, "-o", out("x.pbm")},
       1,
       "clear.xml: \"00/00\" is not a footprint"},
      {{"--settings", file("odd-mask.xml"), in, "-o", out("x.pbm")},
       1,
       "odd-mask.xml: the footprint \"10/11\" is not of the element's size"},
      // Usage.
      {{}, 2, "no input image given"},
      {{in}, 2, "no output given"},
      {{"-o", out("x.pbm")}, 2, "needs an input image"},
      {{"--erode", "1", "--dilate", "1", in, "-o", out("x.pbm")}, 2, "--erode excludes --dilate"},
      {{"--erode", "-1", in, "-o", out("x.pbm")}, 2, "not in range"},
      {{"--iterations", "3000000000", in, "-o", out("x.pbm")}, 2, "--iterations"},
      {{"--threads", "maybe", in, "-o", out("x.pbm")}, 2, "--threads: maybe is not one of on, off"},
      {{"--bogus", in, "-o", out("x.pbm")}, 2, "--bogus"},
      {{"-e", "abc", in, "-o", out("x.pbm")}, 2, "--erode: abc is not a number"},
      {{"--plain", in, "-o", out("x.png")}, 2, "x.png: --plain applies to PBM output only"},
      {{"--plain", in, "-o", "-", "--format", "tiff"}, 2, "--plain applies to PBM output only"},
      {{"--compress", "lzw", in, "-o", out("x.pbm")}, 2, "--compress applies to TIFF output"},
      {{"--list", in}, 2, "--list and --cpu take no input or output"},
      {{"--cpu", in, "-o", out("x.pbm")}, 2, "--list and --cpu take no input or output"},
      {{in, in, "-o", out("x.pbm")}, 2, "several inputs need an output folder"},
      {{in, "-o", out("x.pbm"), "-O", out("")}, 2, "-o and -O exclude each other"},
      {{"-", "-O", out("")}, 2, "standard input (-) has no name to write under -O"},
      {{"-", "--files-from", "-", "-O", out("")}, 2, "standard input (-) can be read only once"},
      {{in, "-O", dir_.string()}, 2, "in.pbm: -O " + dir_.string() + " would write it over itself"},
      {{in, in, "-O", out("")}, 2, "in.pbm and " + in + " would both be written to"},
      {{in, "-o", out("x.pbm"), "--format", "png"}, 2, "--format applies to -o - and -O"},
      {{"--open", "1", "--erode", "1", in, "-o", out("x.pbm")}, 2, "--erode excludes --open"},
      {{"--close", "1", "--alternate", in, "-o", out("x.pbm")}, 2, "--alternate excludes --close"},
      {{"--open", "1", "--save-settings", file("p.xml"), in, "-o", out("x.pbm")},
       2,
       "--open excludes --save-settings"},
      {{"-j", "0", in, "-O", out("")}, 2, "--jobs: 0 is not in range 1 to"},
      {{"-e", "1", "-e", "2", in, "-o", out("x.pbm")}, 2, ": --erode given twice: give it once\n"},
      {{"-d1", "--dilate=1", in, "-o", out("x.pbm")}, 2, ": --dilate given twice: give it once\n"},
      {{"-n", "1", "-n", "1", in, "-o", out("x.pbm")}, 2, ": --iterations given twice"},
      {{"--open", "1", "--open", "1", "--open", "2", in, "-o", out("x.pbm")},
       2,
       ": --open given 3 times: give it once\n"},
      {{"--close", "1", "--close", "1", in, "-o", out("x.pbm")}, 2, ": --close given twice"},
      {{"--threshold", "100", "--threshold", "otsu", in, "-o", out("x.pbm")},
       2,
       ": --threshold given twice"},
      {{in, "-o", out("x.pbm"), "-o", out("y.pbm")}, 2, ": --output given twice"},
      {{"-j", "2", "-j", "2", in, "-O", out("")}, 2, ": --jobs given twice"},
      {{"--module", kModule, "--module", kModule, in, "-o", out("x.pbm")},
       2,
       ": --module given twice"},
      // Elements, refused before any input is read.
      {{"--element", "0x3", in, "-o", out("x.pbm")}, 2, "--element: 0x3 is not WxH"},
      {{"--element", "3x0", in, "-o", out("x.pbm")}, 2, "--element: 3x0 is not WxH"},
      {{"--element", "-1x3", in, "-o", out("x.pbm")}, 2, "--element: -1x3 is not WxH"},
      {{"--element", "32768x1", in, "-o", out("x.pbm")}, 2, "--element: 32768x1 is not WxH"},
      {{"--element", "3x", in, "-o", out("x.pbm")}, 2, "--element: 3x is not WxH"},
      {{"--element", "x3", in, "-o", out("x.pbm")}, 2, "--element: x3 is not WxH"},
      {{"--element", "abc", in, "-o", out("x.pbm")}, 2, "--element: abc is not WxH"},
      {{"--element", "3X3", in, "-o", out("x.pbm")}, 2, "--element: 3X3 is not WxH"},
      {{"--element", "+3x3", in, "-o", out("x.pbm")}, 2, "--element: +3x3 is not WxH"},
      {{"--element", "3x3", "--element-file", in, in, "-o", out("x.pbm")},
       2,
       "--element excludes --element-file"},
      {{"--element", "3x3", "--element", "1x1", in, "-o", out("x.pbm")},
       2,
       ": --element given twice"},
      {{"--element-file", file("none.pbm"), in, "-o", out("x.pbm")}, 2, "none.pbm: cannot open"},
      {{"--element-file", file("short.pbm"), in, "-o", out("x.pbm")},
       2,
       "short.pbm: a damaged PBM file: truncated"},
      {{"--element-file", file("fake.so"), in, "-o", out("x.pbm")}, 2, "fake.so: not a PBM file"},
      {{"--element-file", file("white.pbm"), in, "-o", out("x.pbm")},
       2,
       "white.pbm: the element has no black cell"},
      {{"--element-file", file("wide.pbm"), in, "-o", out("x.pbm")},
       2,
       "wide.pbm: the element is 256 x 1 cells, over 255 x 255"},
  };
  for (const Case& c : cases) {
    const Outcome o = run(c.args);
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(o.status, c.status) << shown << "\n" << o.err;
    EXPECT_EQ(o.err.rfind("bitmorph: ", 0), 0u) << shown << "\n" << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << shown << "\n" << o.err;
    // A usage error is one line and one pointer to --help; a failure has no pointer.
    const std::string pointer = "\nTry 'bitmorph --help' for more information.\n";
    const size_t help = o.err.find("--help");
    if (c.status == 2) {
      EXPECT_TRUE(o.err.ends_with(pointer)) << shown << "\n" << o.err;
      EXPECT_EQ(o.err.find('\n'), o.err.size() - pointer.size()) << shown << "\n" << o.err;
      EXPECT_EQ(help, o.err.size() - pointer.size() + pointer.find("--help")) << shown << o.err;
    } else {
      EXPECT_EQ(help, std::string::npos) << shown << "\n" << o.err;
    }
    EXPECT_EQ(o.out, "") << shown;
    EXPECT_TRUE(outputs().empty()) << shown << " left " << outputs().front();
  }
}

TEST_F(HostCli, SavedSettingsGiveTheSameRun) {
  const BitImage input = random_image(90, 40, 21, 45);
  write_pbm_file(file("in.pbm"), input, PbmForm::raw);
  Outcome o = run({"--erode", "2", "--alternate", "--threads", "off", "--save-settings",
                   file("preset.xml"), file("in.pbm"), "-o", out("direct.pbm")});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(slurp(file("preset.xml")),
            "<BitmorphSettings>\n\t<FilteringIterationsLimit>-2</FilteringIterationsLimit>\n"
            "\t<Alternating>1</Alternating>\n\t<nCore!Enabled>0</nCore!Enabled>\n"
            "</BitmorphSettings>\n");
  o = run({"--settings", file("preset.xml"), file("in.pbm"), "-o", out("preset.pbm")});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(slurp(out("direct.pbm")), slurp(out("preset.pbm")));
  EXPECT_TRUE(same_pixels(read_image(out("preset.pbm")), reference_run(input, -2, 1)));

  // Options on the command line win over the preset; a preset also saves without an image.
  o = run(
      {"--settings", file("preset.xml"), "--dilate", "1", "--save-settings", file("second.xml")});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(slurp(file("second.xml")).find("<FilteringIterationsLimit>1<"), std::string::npos);
  EXPECT_NE(slurp(file("second.xml")).find("<Alternating>1<"), std::string::npos);
}

// A structuring element as the tests give it: its cells row by row, origin at the centre cell.
struct TestElement {
  int32_t width = 3;
  int32_t height = 3;
  std::vector<bool> cells;  // empty: every cell set
  bool cell(int32_t column, int32_t row) const {
    return cells.empty() || cells[static_cast<size_t>(row) * width + column];
  }
};

TestElement brick(int32_t width, int32_t height) {
  return {width, height, {}};
}

// Rows of '0' and '1', separated by '/'.
TestElement footprint(const std::string& rows) {
  TestElement element{0, 1, {}};
  for (const char c : rows) {
    if (c == '/') {
      ++element.height;
    } else {
      element.cells.push_back(c == '1');
    }
  }
  element.width = static_cast<int32_t>(element.cells.size()) / element.height;
  return element;
}

// The element as a PBM for --element-file: black cells are the element's.
BitImage element_picture(const TestElement& element) {
  BitImage picture = BitImage::make(element.width, element.height);
  for (int32_t row = 0; row < element.height; ++row) {
    for (int32_t column = 0; column < element.width; ++column) {
      picture.set_pixel(column, row, !element.cell(column, row));
    }
  }
  return picture;
}

// One pass, pixel by pixel, of the black objects: an erosion leaves a pixel black where every
// set cell over it (inside the image) is black; a dilation makes it black where a cell of the
// element turned half round finds a black pixel.
BitImage element_pass(const BitImage& in, const TestElement& element, bool erode) {
  BitImage out = BitImage::make(in.width, in.height);
  const int32_t ox = element.width / 2, oy = element.height / 2;
  for (int32_t y = 0; y < in.height; ++y) {
    for (int32_t x = 0; x < in.width; ++x) {
      bool black = erode;
      for (int32_t row = 0; row < element.height; ++row) {
        for (int32_t column = 0; column < element.width; ++column) {
          if (!element.cell(column, row)) continue;
          const int32_t dx = column - ox, dy = row - oy;
          const int32_t px = erode ? x + dx : x - dx, py = erode ? y + dy : y - dy;
          if (px < 0 || py < 0 || px >= in.width || py >= in.height) continue;
          const bool pixel_black = !in.pixel(px, py);
          black = erode ? black && pixel_black : black || pixel_black;
        }
      }
      out.set_pixel(x, y, !black);
    }
  }
  return out;
}

// The module's passes for `limit` and `alternating`, as reference_run, with the element.
BitImage element_run(BitImage image, const TestElement& element, int32_t limit,
                     int32_t alternating) {
  int32_t positive_step = -1, negative_step = 1;
  if (alternating != 0) (limit < 0 ? negative_step : positive_step) = 0;
  while (limit != 0) {
    image = element_pass(image, element, limit < 0);
    limit += limit > 0 ? positive_step : negative_step;
    if (alternating != 0) limit = -limit;
  }
  return image;
}

// The page as a viewer shows a stored raster with TIFF orientation `orientation`: where the
// tag puts the stored raster's first row and first column.
BitImage as_displayed(const BitImage& stored, uint16_t orientation) {
  const int32_t w = stored.width, h = stored.height;
  const bool turned = orientation >= 5;
  BitImage shown = BitImage::make(turned ? h : w, turned ? w : h);
  for (int32_t y = 0; y < shown.height; ++y) {
    for (int32_t x = 0; x < shown.width; ++x) {
      int32_t column = x, row = y;
      switch (orientation) {
        case 2:
          column = w - 1 - x;
          break;  // first column on the right
        case 3:
          column = w - 1 - x, row = h - 1 - y;
          break;  // first row at the bottom
        case 4:
          row = h - 1 - y;
          break;  // first row at the bottom
        case 5:
          column = y, row = x;
          break;  // first row on the left
        case 6:
          column = y, row = h - 1 - x;
          break;  // first row on the right
        case 7:
          column = w - 1 - y, row = h - 1 - x;
          break;  // ... first column below
        case 8:
          column = w - 1 - y, row = x;
          break;  // left, first column below
        default:
          break;
      }
      shown.set_pixel(x, y, stored.pixel(column, row));
    }
  }
  return shown;
}

// Every way of naming an element, with every kind of run, against the pixel-by-pixel rule.
TEST_F(HostCli, ElementsGiveThePixelByPixelRule) {
  const BitImage input = random_image(71, 37, 31, 55);
  write_pbm_file(file("in.pbm"), input, PbmForm::raw);
  const TestElement ell = footprint("100/100/111/000");
  write_pbm_file(file("ell.pbm"), element_picture(ell), PbmForm::plain);
  struct Case {
    std::vector<std::string> element_args;
    TestElement element;
  };
  const Case elements[] = {
      {{"--element", "9x1"}, brick(9, 1)},
      {{"--element", "1x6"}, brick(1, 6)},
      {{"--element", "4x2"}, brick(4, 2)},
      {{"--element", "1x1"}, brick(1, 1)},
      {{"--element", "100x3"}, brick(100, 3)},  // wider than the image
      {{"--element", "cross"}, footprint("010/111/010")},
      {{"--element-file", file("ell.pbm")}, ell},
  };
  struct Run {
    std::vector<std::string> args;
    std::vector<std::pair<int32_t, int32_t>> runs;  // limit, alternating
  };
  const Run runs[] = {
      {{"-e", "2"}, {{-2, 0}}},
      {{"-d", "1"}, {{1, 0}}},
      {{"-e", "2", "-a"}, {{-2, 1}}},
      {{"--open", "1"}, {{-1, 0}, {1, 0}}},
      {{"--close", "2"}, {{2, 0}, {-2, 0}}},
  };
  for (const Case& c : elements) {
    for (const Run& r : runs) {
      std::vector<std::string> args = c.element_args;
      args.insert(args.end(), r.args.begin(), r.args.end());
      args.insert(args.end(), {file("in.pbm"), "-o", out("r.pbm")});
      const Outcome o = run(args);
      std::string shown;
      for (const std::string& a : args) shown += a + " ";
      ASSERT_EQ(o.status, 0) << shown << o.err;
      BitImage expected = input;
      for (const auto& [limit, alternating] : r.runs) {
        expected = element_run(expected, c.element, limit, alternating);
      }
      EXPECT_TRUE(same_pixels(read_image(out("r.pbm")), expected)) << shown;
    }
  }
}

// An element is given as the page is displayed: on every orientation the program's output,
// displayed, is the displayed input filtered. Even sides, mirrored, move the origin; an even
// side over 254 has no mapped form and takes the displayed page itself.
TEST_F(HostCli, ElementsFollowThePageOrientation) {
  const TestElement ell = footprint("1100/0100/0111");
  write_pbm_file(file("ell.pbm"), element_picture(ell), PbmForm::raw);
  struct Case {
    std::vector<std::string> element_args;
    TestElement element;
  };
  const Case elements[] = {
      {{"--element", "6x1"}, brick(6, 1)},     {{"--element", "3x4"}, brick(3, 4)},
      {{"--element", "5x2"}, brick(5, 2)},     {{"--element-file", file("ell.pbm")}, ell},
      {{"--element", "256x1"}, brick(256, 1)}, {{"--element", "1x300"}, brick(1, 300)},
  };
  for (uint16_t orientation = 1; orientation <= 8; ++orientation) {
    Page page{random_image(61, 23, 40 + orientation, 60), {}};
    page.info.orientation = orientation;
    write_file_atomically(file("in.tif"), write_tiff({{page}}, TiffCompression::none));
    const BitImage shown = as_displayed(page.image, orientation);
    for (const Case& c : elements) {
      for (const int32_t limit : {-1, 2}) {
        std::vector<std::string> args = c.element_args;
        args.insert(args.end(), {"-n", std::to_string(limit), file("in.tif"), "-o", out("r.tif")});
        const Outcome o = run(args);
        ASSERT_EQ(o.status, 0) << o.err;
        const LoadedDocument written = load_document(out("r.tif"));
        ASSERT_EQ(written.pages.size(), 1u);
        EXPECT_EQ(written.pages[0].info.orientation, orientation);
        EXPECT_TRUE(same_pixels(as_displayed(written.pages[0].image, orientation),
                                element_run(shown, c.element, limit, 0)))
            << "orientation " << orientation << " " << c.element_args.back() << " n " << limit;
      }
    }
  }
}

// The element travels in a preset: saved, it gives the same run; the command line's element
// wins over the preset's, and a preset without one is the 3 x 3 square.
TEST_F(HostCli, ElementsTravelInPresets) {
  const BitImage input = random_image(50, 30, 77, 50);
  write_pbm_file(file("in.pbm"), input, PbmForm::raw);
  const TestElement ell = footprint("10/11");
  write_pbm_file(file("ell.pbm"), element_picture(ell), PbmForm::raw);
  struct Case {
    std::vector<std::string> element_args;
    std::string saved;  // the preset's element keys
    TestElement element;
  };
  const Case cases[] = {
      {{"--element", "7x2"},
       "\t<ElementWidth>7</ElementWidth>\n\t<ElementHeight>2</ElementHeight>\n",
       brick(7, 2)},
      {{"--element-file", file("ell.pbm")},
       "\t<ElementWidth>2</ElementWidth>\n\t<ElementHeight>2</ElementHeight>\n"
       "\t<ElementFootprint>10/11</ElementFootprint>\n",
       ell},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.element_args;
    args.insert(args.end(), {"-e", "1", "--save-settings", file("p.xml")});
    Outcome o = run(args);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(slurp(file("p.xml")),
              "<BitmorphSettings>\n\t<FilteringIterationsLimit>-1</FilteringIterationsLimit>\n"
              "\t<Alternating>0</Alternating>\n\t<nCore!Enabled>1</nCore!Enabled>\n" +
                  c.saved + "</BitmorphSettings>\n");
    o = run({"--settings", file("p.xml"), file("in.pbm"), "-o", out("p.pbm")});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(same_pixels(read_image(out("p.pbm")), element_run(input, c.element, -1, 0)));
    o = run({"--settings", file("p.xml"), "--element", "1x1", file("in.pbm"), "-o", out("w.pbm")});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(same_pixels(read_image(out("w.pbm")), input));
    o = run({"--settings", file("p.xml"), "--open", "1", file("in.pbm"), "-o", out("o.pbm")});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(same_pixels(read_image(out("o.pbm")),
                            element_run(element_run(input, c.element, -1, 0), c.element, 1, 0)));
  }
  write_text(file("plain.xml"), "<s><FilteringIterationsLimit>-1</FilteringIterationsLimit></s>\n");
  Outcome o = run({"--settings", file("plain.xml"), file("in.pbm"), "-o", out("s.pbm")});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(same_pixels(read_image(out("s.pbm")), element_run(input, brick(3, 3), -1, 0)));
  // A footprint alone is of its own size.
  write_text(file("mask.xml"), "<s><ElementFootprint>011/110</ElementFootprint></s>\n");
  o = run({"--settings", file("mask.xml"), "-e", "1", file("in.pbm"), "-o", out("m.pbm")});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(
      same_pixels(read_image(out("m.pbm")), element_run(input, footprint("011/110"), -1, 0)));
}

TEST_F(HostCli, ListShowsTheModuleAndRefusesTheWrongContract) {
  Outcome o = run({"--list"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find(fs::path(kModule).filename().string()), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("  name:        Erózió, Kiterjedés (Erosion, Dilation)\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("  group:       Morfológiai (bináris) szűrők\n"), std::string::npos);
  EXPECT_NE(o.out.find("  version:     1000000\n"), std::string::npos);
  EXPECT_NE(o.out.find("  API version: 1020000\n"), std::string::npos);
  EXPECT_NE(o.out.find("  formats:     packed 1-bit, 1 channel, in and out\n"), std::string::npos);

  o = run({"--list", "--module", kWrongApiModule});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.out.find("not usable:  " + kWrongApiModule + ": module API version 1010000"),
            std::string::npos)
      << o.out;
}

// A relative --module is a file under the working folder, with or without a slash (dlopen
// would search the library path for a bare name); messages name it as it was given.
TEST_F(HostCli, RelativeModulePathsAreFilesUnderTheWorkingFolder) {
  const BitImage input = random_image(40, 30, 61, 45);
  write_pbm_file(file("in.pbm"), input, PbmForm::raw);
  const fs::path module = kModule;
  const std::string name = module.filename().string();
  const fs::path folder = module.parent_path();
  struct Case {
    fs::path folder;
    std::string module;
  };
  const Case cases[] = {
      {folder, name},
      {folder, "./" + name},
      {folder.parent_path(), (folder.filename() / name).string()},
  };
  for (const Case& c : cases) {
    fs::remove(out("r.pbm"));
    Outcome o = run({"--module", c.module, "-e", "2", file("in.pbm"), "-o", out("r.pbm")},
                    "/dev/null", c.folder);
    ASSERT_EQ(o.status, 0) << c.module << " in " << c.folder << "\n" << o.err;
    EXPECT_TRUE(same_pixels(read_image(out("r.pbm")), reference_run(input, -2, 0))) << c.module;
    o = run({"--list", "--module", c.module}, "/dev/null", c.folder);
    EXPECT_EQ(o.status, 0) << c.module << "\n" << o.out;
    EXPECT_EQ(o.out.rfind(c.module + "\n  name:", 0), 0u) << o.out;
  }
  // The working folder is where it is looked for, not the program's or the library path.
  const Outcome o = run({"--module", name, file("in.pbm"), "-o", out("x.pbm")}, "/dev/null", dir_);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "bitmorph: " + name +
                       ": cannot load module: cannot open shared object file: No such file or "
                       "directory\n");
  EXPECT_FALSE(fs::exists(out("x.pbm")));
}

TEST_F(HostCli, CpuShowsTheProcessor) {
  const Outcome o = run({"--cpu"});
  ASSERT_EQ(o.status, 0) << o.err;
  const char* lines[] = {
      "processor: ", "\nMMX:       ", "\nSSE:       ", "\nSSE2:      ", "\nSSE3:      "};
  size_t at = 0;
  for (const char* line : lines) {
    at = o.out.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << " missing from:\n" << o.out;
  }
#if defined(__x86_64__)
  EXPECT_NE(o.out.find("SSE2:      yes"), std::string::npos) << "every x86-64 has SSE2";
#endif
}

// Ctrl-C during a long run: stderr is a terminal here, so the progress bar shows when the run
// has started; then SIGINT must end it with 130 within a second and leave no file.
TEST_F(HostCli, InterruptEndsTheRunAndWritesNothing) {
  // ThreadSanitizer sleeps a second at exit by default; that second is not the program's.
  const char* tsan = getenv("TSAN_OPTIONS");
  setenv("TSAN_OPTIONS", (std::string(tsan != nullptr ? tsan : "") + ":atexit_sleep_ms=0").c_str(),
         1);
  // Black but for one white pixel in a corner: every erosion pass grows the white by one row,
  // so the run goes on for tens of thousands of passes (neither early stop ends it soon).
  BitImage slow = BitImage::make(4096, 32768);
  slow.set_pixel(0, 0, true);
  write_pbm_file(file("big.pbm"), slow, PbmForm::raw);
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  fcntl(master, F_SETFL, O_NONBLOCK);
  const pid_t pid = spawn_host({"--erode", "1000000", file("big.pbm"), "-o", out("never.pbm")},
                               dir_ / "stdout", slave, {});
  ASSERT_GT(pid, 0);
  close(slave);

  std::string screen;
  auto drain = [&] {
    char buffer[4096];
    for (ssize_t got; (got = read(master, buffer, sizeof buffer)) > 0;) screen.append(buffer, got);
  };
  using Clock = std::chrono::steady_clock;
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  while (screen.find("pass ") == std::string::npos && Clock::now() < give_up) {
    drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(screen.find("pass "), std::string::npos) << "no progress bar: " << screen;
  EXPECT_NE(screen.find(" of 1000000 ["), std::string::npos) << screen;
  ASSERT_EQ(kill(pid, SIGINT), 0);
  const auto sent = Clock::now();

  int raw = 0;
  pid_t done = 0;
  while ((done = waitpid(pid, &raw, WNOHANG)) == 0 &&
         Clock::now() - sent < std::chrono::seconds(1)) {
    drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &raw, 0);
    FAIL() << "still running a second after SIGINT; terminal showed:\n" << screen;
  }
  drain();
  close(master);
  EXPECT_EQ(decode_status(raw), 130);
  // The module ends a cancelled run by itself; the watchdog (cancel_watchdog.h) is only the
  // host's last resort.
  EXPECT_NE(screen.find("bitmorph: interrupted; nothing written"), std::string::npos) << screen;
  EXPECT_TRUE(outputs().empty());
}

// The pass numbers of the progress line in the order it drew them, and the total N of each.
struct ShownPasses {
  std::vector<int64_t> pass;
  std::vector<int64_t> of;
  std::vector<std::string> lines;
};

ShownPasses passes_on_screen(const std::string& screen) {
  ShownPasses shown;
  size_t at = 0;
  while ((at = screen.find("bitmorph: ", at)) != std::string::npos) {
    const size_t end = screen.find_first_of("\r\n", at);
    const std::string line = screen.substr(at, end == std::string::npos ? end : end - at);
    at += 10;
    long long pass = 0, of = 0;
    const size_t label = line.find("pass ");
    if (label == std::string::npos ||
        std::sscanf(line.c_str() + label, "pass %lld of %lld", &pass, &of) != 2) {
      continue;
    }
    shown.pass.push_back(pass);
    shown.of.push_back(of);
    shown.lines.push_back(line);
  }
  return shown;
}

// Runs bitmorph with stderr on a pseudo-terminal until it exits (three minutes at most) and
// gives what the terminal received.
std::string run_on_terminal(const std::vector<std::string>& args, const fs::path& out,
                            int& status) {
  status = -1;
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return {};
  }
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  if (slave < 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    close(master);
    return {};
  }
  fcntl(master, F_SETFL, O_NONBLOCK);
  const pid_t pid = spawn_host(args, out, slave, {});
  close(slave);
  std::string screen;
  auto drain = [&] {
    char buffer[4096];
    for (ssize_t got; (got = read(master, buffer, sizeof buffer)) > 0;) screen.append(buffer, got);
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  int raw = 0;
  pid_t done = 0;
  while (pid > 0 && (done = waitpid(pid, &raw, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < give_up) {
    drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (pid > 0 && done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &raw, 0);
    ADD_FAILURE() << "bitmorph hung and was killed";
  } else if (done == pid) {
    status = decode_status(raw);
  }
  drain();
  close(master);
  return screen;
}

// The progress line of long runs, read from a pseudo-terminal. The pass it shows comes from the
// module's count of passes done, not from the restarts of the pixel counter that the line
// happens to see (up to 16 passes are computed in one visit of the image, their restarts
// microseconds apart): it never falls during a run (but for an early stop's last group), never
// passes N, and the line's last draw, made as the run ends, shows the pass reached: N for a run
// that does not stop early, the pass at which the image stopped changing for one that does.
// The image is white but for one black pixel in a corner: every dilation grows the black by a
// row and a column, until pass H - 1 reaches the last of the H rows (the last column sooner);
// pass H changes nothing. H is doubled from 1024 until the early-stopping run lasts long enough for
// a few draws of the line (about half a second), whatever the build and the machine; one thread, so
// that the machine's cores make no difference.
TEST_F(HostCli, ProgressOfALongRunReadFromAPseudoTerminal) {
  const char* tsan = getenv("TSAN_OPTIONS");
  setenv("TSAN_OPTIONS", (std::string(tsan != nullptr ? tsan : "") + ":atexit_sleep_ms=0").c_str(),
         1);
  BitImage dot;
  auto run = [&](int64_t asked, ShownPasses& shown) {
    int status = -1;
    const std::string screen =
        run_on_terminal({"--threads", "off", "--dilate", std::to_string(asked), file("dot.pbm"),
                         "-o", out("dot.pbm")},
                        dir_ / "stdout", status);
    EXPECT_EQ(status, 0) << screen;
    shown = passes_on_screen(screen);
  };
  struct Case {
    int64_t asked;
    int64_t reached;
    ShownPasses shown;
  };
  Case cases[2];
  // Both runs must draw the line a few times: on a loaded machine the shorter one may not when
  // the longer one only just does, so the image grows until both have.
  auto drawn_enough = [&] {
    return cases[0].shown.pass.size() >= 4 && cases[1].shown.pass.size() >= 4;
  };
  for (int32_t height = 1024; height <= 16384 && !drawn_enough(); height *= 2) {
    dot = BitImage::make(1024, height);
    for (int32_t y = 0; y < height; ++y) {
      for (int32_t x = 0; x < dot.width; ++x) dot.set_pixel(x, y, y > 0 || x > 0);
    }
    write_pbm_file(file("dot.pbm"), dot, PbmForm::raw);
    cases[0] = Case{100000, dot.height, {}};
    cases[1] = Case{dot.height * 3 / 4, dot.height * 3 / 4, {}};
    for (Case& c : cases) run(c.asked, c.shown);
    if (HasFailure()) return;
  }
  ASSERT_TRUE(drawn_enough()) << "runs of up to 16384 passes drew the line fewer than 4 times";

  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << dot.height << " rows, --dilate " << c.asked);
    const ShownPasses& shown = c.shown;
    ASSERT_FALSE(shown.pass.empty()) << "no progress line";
    for (size_t k = 0; k < shown.pass.size(); ++k) {
      EXPECT_EQ(shown.of[k], c.asked) << shown.lines[k];
      EXPECT_GE(shown.pass[k], 1) << shown.lines[k];
      EXPECT_LE(shown.pass[k], std::min<int64_t>(c.asked, c.reached + 15)) << shown.lines[k];
      if (k > 0 && k + 1 < shown.pass.size()) {
        EXPECT_GE(shown.pass[k], shown.pass[k - 1]) << shown.lines[k];
      }
    }
    EXPECT_EQ(shown.pass.back(), c.reached) << shown.lines.back();
    EXPECT_NE(shown.lines.back().find("] 100%"), std::string::npos) << shown.lines.back();
  }
  // After k dilations the black covers the rows and columns up to k.
  BitImage grown = dot;
  const int64_t k = cases[1].reached;
  for (int32_t y = 0; y < dot.height; ++y) {
    for (int32_t x = 0; x < dot.width; ++x) grown.set_pixel(x, y, y > k || x > k);
  }
  EXPECT_TRUE(read_image(out("dot.pbm")).bits == grown.bits);
}

// Grey and colour pictures for --threshold: `channels` samples (1 grey, 3 RGB) of `depth` bits
// per pixel, row by row.
struct Picture {
  int32_t width = 0, height = 0;
  int channels = 1, depth = 8;
  std::vector<uint16_t> samples;
  uint16_t at(int32_t x, int32_t y, int c) const {
    return samples[(static_cast<size_t>(y) * width + x) * channels + c];
  }
};

// Dark strokes on a lighter ground around `ground`, both noisy, so that Otsu's method finds its
// own value between them.
Picture noisy_page(int32_t width, int32_t height, int channels, int depth, int ground,
                   uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> ink(70, 25), paper(ground, 20), tint(0, 15);
  Picture p{width, height, channels, depth, {}};
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      const bool stroke = (x / 3 + y / 2) % 4 == 0 || random() % 10 == 0;
      const double base = stroke ? ink(random) : paper(random);
      for (int c = 0; c < channels; ++c) {
        const double v = std::clamp(base + (channels > 1 ? tint(random) : 0), 0.0, 255.0);
        const auto byte = static_cast<uint16_t>(v);
        // 16 bits: the high byte carries the value, the low byte is noise.
        p.samples.push_back(depth == 16 ? static_cast<uint16_t>(byte << 8 | (random() & 0xFF))
                                        : byte);
      }
    }
  }
  return p;
}

// The grey value the readers threshold (png_io.h, tiff_io.h): the luminance of the 8-bit
// samples, rounded down for PNG and to the nearest integer for TIFF.
int grey_of(const Picture& p, int32_t x, int32_t y, bool tiff) {
  int rgb[3];
  for (int c = 0; c < 3; ++c) {
    const int v = p.at(x, y, p.channels == 3 ? c : 0);
    rgb[c] = p.depth == 16 ? v >> 8 : v;
  }
  return (299 * rgb[0] + 587 * rgb[1] + 114 * rgb[2] + (tiff ? 500 : 0)) / 1000;
}

void append_bytes(png_structp png, png_bytep data, size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

std::vector<uint8_t> png_of(const Picture& p, bool interlaced) {
  std::vector<std::vector<uint8_t>> rows(static_cast<size_t>(p.height));
  const int bytes = p.depth / 8;
  for (int32_t y = 0; y < p.height; ++y) {
    for (int32_t x = 0; x < p.width; ++x) {
      for (int c = 0; c < p.channels; ++c) {
        const uint16_t v = p.at(x, y, c);
        if (bytes == 2) rows[y].push_back(static_cast<uint8_t>(v >> 8));
        rows[y].push_back(static_cast<uint8_t>(v));
      }
    }
  }
  std::vector<png_bytep> pointers;
  for (std::vector<uint8_t>& row : rows) pointers.push_back(row.data());
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng could not write the test picture";
    return {};
  }
  png_set_write_fn(png, &out, append_bytes, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(p.width), static_cast<png_uint_32>(p.height),
               p.depth, p.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// 8-bit pages, and 1-bit grey ones (samples 0 and 1, MinIsBlack).
void write_tiff_pages(const std::string& path, const std::vector<Picture>& pages) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr) << path;
  for (const Picture& p : pages) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(p.width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(p.height));
    if (p.depth == 1) {
      TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
      TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
      TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(p.height));
      std::vector<uint8_t> row(static_cast<size_t>(p.width + 7) / 8);
      for (int32_t y = 0; y < p.height; ++y) {
        std::fill(row.begin(), row.end(), uint8_t{0});
        for (int32_t x = 0; x < p.width; ++x) {
          if (p.at(x, y, 0) != 0) row[static_cast<size_t>(x / 8)] |= 0x80 >> (x % 8);
        }
        TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0);
      }
      TIFFWriteDirectory(tif);
      continue;
    }
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, p.channels);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                 p.channels == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 4);
    std::vector<uint8_t> row(static_cast<size_t>(p.width) * p.channels);
    for (int32_t y = 0; y < p.height; ++y) {
      for (size_t i = 0; i < row.size(); ++i) {
        row[i] = static_cast<uint8_t>(p.samples[static_cast<size_t>(y) * row.size() + i]);
      }
      TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0);
    }
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
}

// --threshold N, N% and otsu on grey and colour PNG (8 and 16 bits, interlaced or not) and TIFF
// (grey of two pages, RGB): every pixel against the readers' grey value and the rule's threshold,
// Otsu's value found page by page; the note names the threshold. One-bit input ignores the rule.
TEST_F(HostCli, ThresholdRuleSplitsGreyAndColourInput) {
  struct Input {
    const char* name;
    std::vector<Picture> pages;
    bool interlaced;
  };
  const Input inputs[] = {
      {"grey8.png", {noisy_page(53, 17, 1, 8, 190, 1)}, false},
      {"grey16.png", {noisy_page(40, 21, 1, 16, 170, 2)}, true},
      {"rgb8.png", {noisy_page(33, 12, 3, 8, 200, 3)}, true},
      {"rgb16.png", {noisy_page(31, 10, 3, 16, 160, 4)}, false},
      {"grey.tif", {noisy_page(45, 14, 1, 8, 150, 5), noisy_page(45, 9, 1, 8, 235, 6)}, false},
      {"rgb.tif", {noisy_page(29, 16, 3, 8, 180, 7)}, false},
  };
  struct Rule {
    std::vector<std::string> args;
    int threshold;     // -1: Otsu's method, page by page
    const char* note;  // the threshold as the note gives it, for fixed values
  };
  const Rule rules[] = {
      {{}, 128, "mid-grey"},
      {{"--threshold", "100"}, 100, "100"},
      {{"--threshold", "37.5%"}, 96, "96"},
      {{"--threshold", "0"}, 0, "0"},
      {{"--threshold", "otsu"}, -1, ""},
  };
  for (const Input& input : inputs) {
    const bool tiff = std::string(input.name).ends_with(".tif");
    if (tiff) {
      write_tiff_pages(file(input.name), input.pages);
    } else {
      write_file_atomically(file(input.name), png_of(input.pages.front(), input.interlaced));
    }
    for (const Rule& rule : rules) {
      std::vector<std::string> args = rule.args;
      args.insert(args.end(), {file(input.name), "-o", out("r.pbm")});
      const Outcome o = run(args);
      ASSERT_EQ(o.status, 0) << input.name << ": " << o.err;
      const LoadedDocument written = load_document(out("r.pbm"));
      ASSERT_EQ(written.pages.size(), input.pages.size()) << input.name;
      std::vector<int> used;
      for (size_t k = 0; k < input.pages.size(); ++k) {
        const Picture& p = input.pages[k];
        GreyHistogram histogram{};
        for (int32_t y = 0; y < p.height; ++y) {
          for (int32_t x = 0; x < p.width; ++x) ++histogram[grey_of(p, x, y, tiff)];
        }
        const int threshold = rule.threshold >= 0 ? rule.threshold : otsu_threshold(histogram);
        used.push_back(threshold);
        BitImage expected = BitImage::make(p.width, p.height);
        for (int32_t y = 0; y < p.height; ++y) {
          for (int32_t x = 0; x < p.width; ++x) {
            expected.set_pixel(x, y, grey_of(p, x, y, tiff) >= threshold);
          }
        }
        EXPECT_TRUE(same_pixels(written.pages[k].image, expected))
            << input.name << " page " << k << " threshold " << threshold;
      }
      std::string note = rule.note;
      if (rule.threshold < 0) {
        const auto [low, high] = std::minmax_element(used.begin(), used.end());
        note = std::to_string(*low) + (*low != *high ? " to " + std::to_string(*high) : "") +
               " (Otsu's method)";
        EXPECT_NE(*low, 128) << input.name << ": Otsu's value is the page's own";
        if (input.pages.size() > 1) {
          EXPECT_NE(*low, *high) << input.name << ": one per page";
        }
      }
      EXPECT_NE(o.err.find("thresholded at " + note + " to 1 bit"), std::string::npos)
          << input.name << ": " << o.err;
    }
  }
  const BitImage one_bit = random_image(37, 11, 8);
  write_pbm_file(file("bits.pbm"), one_bit, PbmForm::raw);
  write_file_atomically(file("bits.png"), write_png(one_bit, black_and_white));
  for (const char* name : {"bits.pbm", "bits.png"}) {
    for (const char* value : {"otsu", "0", "100%"}) {
      const Outcome o = run({"--threshold", value, file(name), "-o", out("r.pbm")});
      ASSERT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(o.err, "") << name << " " << value << ": no note";
      EXPECT_TRUE(same_pixels(read_image(out("r.pbm")), one_bit)) << name << " " << value;
    }
  }
}

// The threshold note of a file of several pages names the pages it thresholded, ranges of
// three or more as a range; a file of one page keeps the wording without a page.
TEST_F(HostCli, ThresholdNoteOfSeveralPagesNamesThem) {
  const Picture grey = noisy_page(24, 10, 1, 8, 200, 11);
  Picture bits{24, 10, 1, 1, std::vector<uint16_t>(240, 1)};
  bits.samples[17] = 0;
  struct Case {
    std::string layout;  // g: a grey page, b: a one-bit page
    std::string pages;   // what the note says before the kind; empty: one page, none
  };
  const Case cases[] = {
      {"g", ""},
      {"gb", "page 1: "},
      {"bg", "page 2: "},
      {"gg", "pages 1 and 2: "},
      {"bgbg", "pages 2 and 4: "},
      {"bgggg", "pages 2 to 5: "},
      {"gbgggbg", "pages 1, 3 to 5 and 7: "},
      {"ggbgg", "pages 1, 2, 4 and 5: "},
  };
  for (const Case& c : cases) {
    std::vector<Picture> pages;
    for (const char kind : c.layout) pages.push_back(kind == 'g' ? grey : bits);
    write_tiff_pages(file("in.tif"), pages);
    const Outcome o = run({"-e", "1", file("in.tif"), "-o", out("r.tif")});
    ASSERT_EQ(o.status, 0) << c.layout << ": " << o.err;
    const bool several = std::count(c.layout.begin(), c.layout.end(), 'g') > 1;
    EXPECT_EQ(o.err, "bitmorph: note: " + file("in.tif") + ": " + c.pages + "8-bit grey " +
                         (several ? "pages" : "page") + " thresholded at mid-grey to 1 bit\n")
        << c.layout;
    EXPECT_EQ(load_document(out("r.tif")).pages.size(), pages.size()) << c.layout;
  }
}

// Without -j a batch counts the processors this process may use, not the machine's (under
// `taskset -c 0` that is one), and two jobs more; never more than it has files.
TEST(DefaultJobs, FollowTheAffinityMaskAndTheFileCount) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  const auto usable = static_cast<size_t>(CPU_COUNT(&all));
  EXPECT_EQ(usable_processors(), usable);
  EXPECT_EQ(default_jobs(1000), static_cast<int>(std::min<size_t>(usable + 2, kMaxJobs)));
  EXPECT_EQ(default_jobs(1), 1);
  EXPECT_EQ(default_jobs(0), 1);

  // Two processors (or one, on a machine of one), as under `taskset -c 0,1`.
  cpu_set_t few;
  CPU_ZERO(&few);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &few);
      ++taken;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(few), &few), 0);
  const size_t few_usable = usable_processors();
  const int many = default_jobs(1000);
  const int three = default_jobs(3);
  ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
  EXPECT_EQ(few_usable, std::min<size_t>(usable, 2));
  EXPECT_EQ(many, static_cast<int>(few_usable + 2));
  EXPECT_EQ(three, 3);
}

}  // namespace
