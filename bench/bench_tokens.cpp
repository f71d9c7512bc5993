// The UI kit's start-up work: read the three stylesheet assets, parse them
// into one sheet, append the settings stylesheet, build the root token set and
// make 500 typed reads. Beside it, a plain read of the same three files. The
// target for the whole start-up work is under 5 ms.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "brimsel/core/settings_styles.h"
#include "brimsel/core/tokens.h"
#include "tests/util/build_paths_test_util.h"

namespace {

// Four benchmarks time one path in stages: file text goes from readAssets into rootOf, which
// builds the token set that typedReads then queries. StartUp runs the whole path in each
// iteration, while the others time the file reads, the building and the repeated reads apart. main
// finds StartUp and ReadAssets by their registered names in the reporter, so renaming those
// functions means changing the strings there too.
const std::filesystem::path kStyles = std::filesystem::path(talvo_test::sourceDir()) / "assets/styles";

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Ending the run here keeps a missing file from passing as an empty stylesheet, which would make
  // the timings look better than they are.
  if (!in) {
    std::fprintf(stderr, "bench_tokens: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> readAssets() {
  return {readFile(kStyles / "tokens.css"), readFile(kStyles / "ink.css"), readFile(kStyles / "app.css")};
}

// What screens read at start: lengths, colours, a duration, a curve and
// shadows, cycling through the kit's and the app's names.
enum class Read { len, color, duration, curve, shadow };
// Built on the first call and shared after that. Each name is paired with the getter typedReads
// must use for it. There are 51 entries: 23 lengths, 24 colours, one duration, one curve and two
// shadows.
const std::vector<std::pair<std::string, Read>>& reads() {
  static const std::vector<std::pair<std::string, Read>> list = [] {
    std::vector<std::pair<std::string, Read>> names;
    for (const char* n : {"1", "2", "3", "4", "5", "6", "8", "10", "16"}) {
      names.emplace_back(std::string("brimsel-space-") + n, Read::len);
    }
    for (const char* n : {"sm", "md", "lg", "xl", "full"}) names.emplace_back(std::string("brimsel-radius-") + n, Read::len);
    for (const char* n : {"xs", "sm", "md", "xl", "2xl"}) names.emplace_back(std::string("brimsel-font-size-") + n, Read::len);
    for (const char* n : {"brimsel-hairline", "app-line", "brimsel-control-height-md", "brimsel-blur-sm"}) {
      names.emplace_back(n, Read::len);
    }
    for (const char* n : {"brimsel-bg", "brimsel-text", "brimsel-text-subtle", "brimsel-text-muted", "brimsel-hover",
                          "brimsel-border", "brimsel-focus-ring", "brimsel-accent-solid", "brimsel-accent-soft",
                          "brimsel-surface", "brimsel-segment-track", "brimsel-segment-thumb", "app-ink", "app-ink-2",
                          "app-ink-3", "app-ink-4", "app-paper", "app-paper-2", "app-paper-3", "app-accent",
                          "app-on-accent", "app-danger", "app-rule", "app-sheet-scrim"}) {
      names.emplace_back(n, Read::color);
    }
    names.emplace_back("brimsel-duration-fast", Read::duration);
    names.emplace_back("brimsel-ease-out", Read::curve);
    names.emplace_back("brimsel-shadow-2", Read::shadow);
    names.emplace_back("brimsel-shadow-3", Read::shadow);
    return names;
  }();
  return list;
}

// Wraps round the list, so 500 reads make nine full passes (459) and then 41 more, ending among
// the colours. The sum mixes units and means nothing as a number; returning it gives the caller a
// result to keep, so the reads can't be optimised away.
double typedReads(const brimsel::Tokens& t, int count) {
  double sum = 0;
  const auto& list = reads();
  for (int i = 0; i < count; ++i) {
    const auto& [name, kind] = list[static_cast<std::size_t>(i) % list.size()];
    switch (kind) {
      case Read::len: sum += t.len(name); break;
      case Read::color: sum += t.color(name).r; break;
      case Read::duration: sum += static_cast<double>(t.duration(name).count()); break;
      case Read::curve: sum += t.curve(name).x1; break;
      case Read::shadow: sum += static_cast<double>(t.shadow(name).size()); break;
    }
  }
  return sum;
}

// Needs at least three texts, in the order readAssets returns them. The settings rules go into the
// sheet before the root set is made from it.
std::shared_ptr<const brimsel::Tokens> rootOf(const std::vector<std::string>& texts) {
  auto sheet = std::make_shared<brimsel::TokenSheet>(brimsel::TokenSheet::parseAll({texts[0], texts[1], texts[2]}));
  brimsel::installSettingsStyles(*sheet);
  brimsel::CssContext ctx;
  // Fixed viewport, attributes and zero insets keep the work the same from run to run.
  ctx.viewportWidth = 640;
  ctx.viewportHeight = 720;
  return brimsel::Tokens::root(sheet, {{"platform", "desktop"}, {"theme", "dark"}}, ctx,
                               brimsel::safeAreaEnv(0, 0, 0, 0), false);
}

void ReadAssets(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(readAssets());
}

void StartUp(benchmark::State& state) {
  for (auto _ : state) {
    // A new root each time, so no iteration reads from a token set that an earlier one has already
    // queried.
    auto root = rootOf(readAssets());
    benchmark::DoNotOptimize(typedReads(*root, 500));
  }
}

void ParseOnly(benchmark::State& state) {
  // Read outside the loop, so disk time stays out of this figure.
  const auto texts = readAssets();
  for (auto _ : state) benchmark::DoNotOptimize(rootOf(texts));
}

void TypedReadsCached(benchmark::State& state) {
  auto root = rootOf(readAssets());
  // This untimed pass builds the name list and touches all 51 names, so every timed read repeats
  // an earlier one.
  typedReads(*root, 500);
  for (auto _ : state) benchmark::DoNotOptimize(typedReads(*root, 500));
}

BENCHMARK(ReadAssets)->Unit(benchmark::kMicrosecond);
// main divides this time by 1000 to print milliseconds (3200 becomes 3.200), so the unit here and
// that divisor must change together.
BENCHMARK(StartUp)->Unit(benchmark::kMicrosecond);
BENCHMARK(ParseOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(TypedReadsCached)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  talvo_bench::RatioReporter reporter;
  if (!talvo_bench::runAll(argc, argv, reporter)) return 1;
  auto it = reporter.times.find("StartUp");
  // A benchmark filter can leave StartUp out, and then neither line is printed.
  if (it != reporter.times.end()) {
    // Times are in the benchmarks' unit, microseconds.
    std::printf("%-44s %.3f ms (target < 5 ms)\n", "UI kit start-up work", it->second / 1000);
    std::printf("%-44s %.1f x a plain read of the same files\n", "start-up / plain read",
                reporter.timeRatio("StartUp", "ReadAssets"));
  }
  return 0;
}
