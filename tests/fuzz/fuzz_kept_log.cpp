// Feeds arbitrary text to the kept log's reader. Replay keeps a map that,
// written again as set lines, replays to the same map with nothing dropped;
// a load of the text as a file gives that map when the text is UTF-8, and an
// empty one otherwise. The corpus starts with files the log itself wrote.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "talvo_relay/base/file_io.h"
#include "talvo_relay/base/log.h"
#include "talvo_relay/base/manual_loop.h"
#include "talvo_relay/store/kept_log.h"
#include "talvo_relay/store/utf8.h"
#include "tests/fuzz/store_fuzz_test_util.h"

using namespace talvo_relay;
namespace fs = std::filesystem;

namespace {

void writeFile(const fs::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Files written by the log: sets, a set again, deletes, values of every
// JSON kind, text outside ASCII.

}  // namespace

void talvo_fuzz::seedCorpus(const fs::path& corpus) {
  const fs::path file = talvo_fuzz::scratch() / "seed.json";
  fs::remove(file);
  ManualLoop loop;
  KeptMap map;
  {
    KeptLog log(loop, file, realFileIo(), talvo_fuzz::worker());
    log.load();
    auto set = [&](const std::string& key, KeptJson value) {
      log.set(key, value);
      map.set(key, std::move(value));
    };
    set("a", 1);
    set("b", KeptJson::parse(R"({"since":5,"list":[1,2.5,null,true],"t":"x\u00e9\ud83d\udcf1"})"));
    set("a", "again");
    set("\xc3\xa9t\xc3\xa9", nullptr);
    log.remove("b");
    map.remove("b");
    set("c", KeptJson::array({"d", false}));
    log.flushNow([&] { return map.entries(); }, static_cast<std::int64_t>(map.size()));
  }
  std::ifstream in(file, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  writeFile(corpus / "seed-1", text);
  writeFile(corpus / "seed-2", text.substr(0, text.size() / 2));
  fs::remove(file);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  LogCapture quiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  KeptMap map;
  const auto r = KeptLog::replay(text, map);
  if (r.droppedBytes + r.tornBytes > size) std::abort();

  // Written again as set lines, as the log writes them, read back the same.
  std::string lines;
  for (const auto& [key, value] : map) {
    KeptJson line = KeptJson::object();
    line["s"] = key;
    line["x"] = value;
    lines += line.dump(-1, ' ', false, KeptJson::error_handler_t::replace);
    lines += '\n';
  }
  KeptMap again;
  const auto back = KeptLog::replay(lines, again);
  if (back.damaged() || back.tornBytes != 0 || back.lines != map.size()) std::abort();
  // Values that hold invalid UTF-8 strings are written with replacements.
  if (isValidUtf8(text) && !(again == map)) std::abort();
  if (again.size() != map.size()) std::abort();

  // The text as the log's file.
  const fs::path file = talvo_fuzz::scratch() / "kept.json";
  fs::remove_all(talvo_fuzz::scratch());
  fs::create_directories(talvo_fuzz::scratch());
  writeFile(file, text);
  ManualLoop loop;
  KeptLog log(loop, file, realFileIo(), talvo_fuzz::worker());
  const KeptMap loaded = log.load();
  if (isValidUtf8(text) ? !(loaded == map) : !loaded.empty()) std::abort();
  return 0;
}
