// Batches as a user runs them: the real `bitmorph` program started on a whole folder,
// `-e 2 FILES... -O OUTDIR`, N files at once (-j N) or with no -j (the host's default), with the
// module's own threads on and off. The program finds the module itself, as it does when
// installed.
//
// Benchmarks
//   batch/<shape>/<format>/threads:{0,1}/jobs:N   N = 1, 2, 4, 8, ... below the usable
//                                                 processors, then their count itself (or
//                                                 the number of files, when smaller),
//                                                 and twice that count when there are files
//                                                 enough
//   batch/<shape>/<format>/threads:{0,1}/jobs:default
//     <shape>   pages: 60 copies of samples/page.pbm (1700 x 2200, a scanned letter page)
//               large: 4 pages of 8000 x 8000 tiled from it
//     <format>  tiff (Group 4, as scanners write them) or pbm (raw P4)
//   Counter pages_per_s: pages filtered per second of wall-clock time.
//
// Notes
//  1. The input folders are written once, on first use, with the host's own writers, into a
//     temporary folder that main removes at the end. Each iteration is one run of the program
//     over every file of a folder; its outputs replace the previous iteration's (each output is
//     written to a temporary file, flushed to disk and renamed, as always).
//  2. "Usable processors" is the affinity mask, so under `taskset -c 0,1` the sweep stops at 2.
//  3. The machine this runs on is often shared: every benchmark runs 15 repetitions of one
//     batch, and scripts/bench passes --benchmark_enable_random_interleaving so that a burst
//     of someone else's load spreads over many cases, then compares the medians.
//  4. scripts/bench prints pages/s per N relative to -j 1 and the default against the best N.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/image_io/bit_image.h"
#include "host/image_io/page.h"
#include "host/image_io/pbm_io.h"
#include "host/image_io/tiff_io.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Shape {
  const char* name;
  int files;
  int32_t width, height;  // 0: the sample page as it is
};

constexpr Shape kShapes[] = {{"pages", 60, 0, 0}, {"large", 4, 8000, 8000}};
constexpr const char* kFormats[] = {"tiff", "pbm"};

int UsableProcessors() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof(mask), &mask) == 0 && CPU_COUNT(&mask) > 0) {
    return CPU_COUNT(&mask);
  }
  return 1;
}

BitImage SamplePage() {
  std::ifstream in(BITMORPH_SAMPLE_PAGE, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  if (bytes.empty()) throw std::runtime_error("cannot read " BITMORPH_SAMPLE_PAGE);
  return read_pbm(bytes);
}

// The sample page repeated across and down a width x height page.
BitImage Tiled(const BitImage& tile, int32_t width, int32_t height) {
  BitImage page = BitImage::make(width, height);
  for (int32_t y = 0; y < height; ++y) {
    const int32_t ty = y % tile.height;
    for (int32_t x = 0; x < width; ++x) page.set_pixel(x, y, tile.pixel(x % tile.width, ty));
  }
  return page;
}

void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The temporary folder of every input and output folder, made on first use.
class Corpus {
 public:
  ~Corpus() { Remove(); }

  void Remove() {
    if (root_.empty()) return;
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    root_.clear();
  }

  struct Folder {
    std::vector<std::string> inputs;
    std::string output;
  };

  // The input files of `shape` in `format` and the folder their outputs go to.
  const Folder& Get(const Shape& shape, const std::string& format) {
    const std::string key = std::string(shape.name) + "-" + format;
    auto found = folders_.find(key);
    if (found != folders_.end()) return found->second;
    if (root_.empty()) {
      std::string name = (fs::temp_directory_path() / "bitmorph-batch-XXXXXX").string();
      if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
      root_ = name;
    }
    if (sample_.width == 0) sample_ = SamplePage();

    Page page;
    page.image = shape.width == 0 ? sample_ : Tiled(sample_, shape.width, shape.height);
    page.info.x_resolution = page.info.y_resolution = 300;
    page.info.resolution_unit = 2;  // inch
    const std::vector<uint8_t> bytes = format == "tiff"
                                           ? write_tiff(std::span(&page, 1), TiffCompression::g4)
                                           : write_pbm(page.image, PbmForm::raw);
    Folder folder;
    const fs::path in = root_ / ("in-" + key);
    folder.output = (root_ / ("out-" + key)).string();
    fs::create_directories(in);
    fs::create_directories(folder.output);
    for (int i = 1; i <= shape.files; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "page%03d.%s", i, format == "tiff" ? "tif" : "pbm");
      WriteBytes(in / name, bytes);
      folder.inputs.push_back((in / name).string());
    }
    return folders_.emplace(key, std::move(folder)).first->second;
  }

  fs::path Log() const { return root_ / "stderr.txt"; }

 private:
  fs::path root_;
  BitImage sample_;
  std::map<std::string, Folder> folders_;
};

Corpus& TheCorpus() {
  static Corpus corpus;
  return corpus;
}

// Runs the program with `args`, standard output to /dev/null and standard error to `log`;
// empty text on exit status 0, else what went wrong.
std::string RunProgram(const std::vector<std::string>& args, const fs::path& log) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return std::string("cannot start ") + argv[0];
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return "waitpid failed";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::ifstream in(log);
  std::string line;
  std::getline(in, line);
  return "bitmorph failed (status " + std::to_string(status) + "): " + line;
}

// jobs 0: no -j.
void Batch(benchmark::State& state, const Shape* shape, std::string format, bool threads,
           int jobs) {
  Corpus& corpus = TheCorpus();
  const Corpus::Folder& folder = corpus.Get(*shape, format);
  std::vector<std::string> args = {BITMORPH_HOST_PATH, "--threads", threads ? "on" : "off", "-e",
                                   "2"};
  args.insert(args.end(), folder.inputs.begin(), folder.inputs.end());
  args.insert(args.end(), {"-O", folder.output});
  if (jobs > 0) args.insert(args.end(), {"-j", std::to_string(jobs)});

  for (auto _ : state) {
    const std::string error = RunProgram(args, corpus.Log());
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.counters["pages_per_s"] = benchmark::Counter(
      static_cast<double>(shape->files) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

void RegisterAll() {
  const int cores = UsableProcessors();
  for (const Shape& shape : kShapes) {
    // More jobs than files run as many as there are files (run_batch).
    const int most = std::min(cores, shape.files);
    std::vector<int> jobs;
    for (int n = 1; n < most; n *= 2) jobs.push_back(n);
    jobs.push_back(most);
    if (2 * cores <= shape.files) jobs.push_back(2 * cores);  // do waits for the disk leave room?
    jobs.push_back(0);
    for (const char* format : kFormats) {
      for (bool threads : {true, false}) {
        for (int n : jobs) {
          const std::string name = std::string("batch/") + shape.name + "/" + format +
                                   "/threads:" + (threads ? "1" : "0") +
                                   "/jobs:" + (n > 0 ? std::to_string(n) : "default");
          benchmark::RegisterBenchmark(name.c_str(), Batch, &shape, std::string(format), threads, n)
              ->Unit(benchmark::kMillisecond)
              ->UseRealTime()
              ->Iterations(1)
              ->Repetitions(15);
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("processors", std::to_string(UsableProcessors()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  TheCorpus().Remove();
  return 0;
}
