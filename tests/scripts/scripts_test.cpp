// The scripts as a newcomer runs them, from a folder of their own: cmake, clang, the package query and
// the fuzz targets are stand-ins (first on PATH) that build nothing in no time but fail as the real
// ones fail where a folder or file they are given is not there. ctest is the real one, over a build
// folder of one test.
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/test_world.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// cmake: records each call; a configure writes a cache and a build folder of one test (labelled as its
// program's are); a build of the fuzz targets copies the fuzz target's stand-in for each.
constexpr const char* CMAKE = R"SH(#!/bin/bash
echo "$PWD: $*" >>"$STUBS/calls"
if [ "$1" = --build ]; then
  if grep -q '^VANTOREL_FUZZ:BOOL=ON$' "$2/CMakeCache.txt"; then
    mkdir -p "$2/fuzz"
    for t in message_fuzz stream_fuzz frame_fuzz relay_fuzz receiver_fuzz backup_stream_fuzz manager_fuzz \
             frontend_fuzz config_fuzz fuzz_corpus; do
      cp "$STUBS/fuzz_target" "$2/fuzz/$t"
    done
  fi
  exit 0
fi
src= build= fuzz=0
while [ $# -gt 0 ]; do
  case $1 in
    -S) src=$2; shift ;;
    -B) build=$2; shift ;;
    -DVANTOREL_FUZZ=ON) fuzz=1 ;;
  esac
  shift
done
mkdir -p "$build"
echo "CMAKE_HOME_DIRECTORY:INTERNAL=$src" >"$build/CMakeCache.txt"
if [ $fuzz = 1 ]; then echo "VANTOREL_FUZZ:BOOL=ON" >>"$build/CMakeCache.txt"; fi
cat >"$build/CTestTestfile.cmake" <<'END'
add_test(System_Push.APushArrives "/bin/true")
set_tests_properties(System_Push.APushArrives PROPERTIES LABELS "system_tests")
END
)SH";

// A libFuzzer target: ends as libFuzzer does where a folder or file it is given is not there; else
// keeps a unit in its first folder and ends as a run ends. As fuzz_corpus <repository>: writes a seed
// there from what it reads, with other bytes at every run where STUB_SEEDS_DIFFER=1.
constexpr const char* FUZZ_TARGET = R"SH(#!/bin/bash
name=$(basename "$0")
if [ "$name" = fuzz_corpus ]; then
  [ -f "$1/data/config.ini" ] || { echo "no $1/data/config.ini" >&2; exit 1; }
  mkdir -p "$1/tests/fuzz/corpus/config_fuzz"
  seed=shipped
  if [ "${STUB_SEEDS_DIFFER:-0}" = 1 ]; then seed=$RANDOM$RANDOM; fi
  echo "$seed" >"$1/tests/fuzz/corpus/config_fuzz/shipped"
  exit 0
fi
corpus=
for a in "$@"; do
  case $a in
    -dict=*) [ -f "${a#-dict=}" ] || { echo "ParseDictionaryFile: file does not exist: ${a#-dict=}"; exit 1; } ;;
    -artifact_prefix=*) [ -d "$(dirname "${a#-artifact_prefix=}")" ] || { echo "no folder for ${a#*=}"; exit 1; } ;;
    -*) ;;
    *)
      [ -d "$a" ] || { echo "ERROR: The required directory \"$a\" does not exist"; exit 1; }
      [ -n "$corpus" ] || corpus=$a ;;
  esac
done
echo unit >"$corpus/unit-$name"
echo "#2	DONE   cov: 1 ft: 1 corp: 1/1b exec/s: 0 rss: 1Mb"
)SH";

// clang and clang++: make what -o names.
constexpr const char* CLANG = R"SH(#!/bin/bash
while [ $# -gt 0 ]; do
  if [ "$1" = -o ]; then : >"$2"; fi
  shift
done
)SH";

// Every package is there; nothing is installed.
constexpr const char* DPKG_QUERY = "#!/bin/sh\nprintf 'install ok installed'\n";
constexpr const char* APT_GET = "#!/bin/sh\necho \"apt-get $*: not here\" >&2\nexit 1\n";

class Scripts : public ::testing::Test {
protected:
  void SetUp() override {
    world_ = test_support::make_world("vantorel-scripts");
    ASSERT_FALSE(world_.empty());
    const std::map<std::string, const char*> stubs = {{"cmake", CMAKE},   {"fuzz_target", FUZZ_TARGET},
                                                      {"clang", CLANG},   {"clang++", CLANG},
                                                      {"dpkg-query", DPKG_QUERY}, {"apt-get", APT_GET}};
    fs::create_directories(stubs_dir());
    for (const auto& [name, text] : stubs) {
      std::ofstream(stubs_dir() / name, std::ios::binary) << text;
      fs::permissions(stubs_dir() / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
  }
  void TearDown() override { test_support::remove_world(world_, HasFailure()); }

  fs::path stubs_dir() const { return world_ / "stubs"; }
  // Where the commands are started.
  fs::path start() const { return world_ / "start"; }

  struct Ran {
    int status = -1;
    std::string out;  // standard output and error
  };

  // Runs scripts/<script> from start() (made afresh) with `given` ("NAME=value") in its environment.
  // Every other variable the scripts read is empty, so that nothing of this run's own environment
  // (a BUILD_DIR of the suite's run, say) leads them into a real build folder.
  Ran run(const std::string& script, const std::vector<std::string>& given) {
    std::error_code ec;
    fs::remove_all(start(), ec);
    fs::create_directories(start());
    std::map<std::string, std::string> vars = {
        {"BUILD_DIR", ""},  {"FUZZ_BUILD_DIR", ""}, {"FUZZ_CORPUS", ""}, {"FUZZ_TARGETS", "message_fuzz frame_fuzz"},
        {"FUZZ_ARGS", ""},  {"FUZZ_SECONDS", "1"},  {"FUZZ", ""},        {"TARGETS", ""},
        {"CTEST_ARGS", ""}, {"SANITIZE", ""},       {"TSAN", ""},        {"CMAKE_ARGS", ""},
        {"CHROOT", ""},     {"JOBS", "2"},          {"STUBS", stubs_dir().string()},
        {"PATH", stubs_dir().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")}};
    for (const auto& g : given) vars[g.substr(0, g.find('='))] = g.substr(g.find('=') + 1);
    std::vector<std::string> env;
    for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
    const fs::path out = world_ / "out.txt";
    Ran ran;
    pid_t pid = -1;
    const int spawned = test_support::spawn_child(
        pid, "/bin/sh", {"-c", "cd \"$0\" && exec bash \"$@\"", start().string(), SOURCE_DIR "/scripts/" + script},
        env, out.string(), "");
    EXPECT_EQ(spawned, 0);
    if (spawned != 0) return ran;
    int status = 0;
    if (!test_support::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 120s)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "scripts/" << script << " did not end";
    }
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream in(out, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    ran.out = ss.str();
    return ran;
  }

  fs::path world_;
};

// Each fuzz target runs in a work folder of its own: the folders it is given relative are those below
// where the command was started, in scripts/fuzz and in the full test command that runs it.
TEST_F(Scripts, FoldersGivenRelativeAreTakenFromWhereTheCommandStarted) {
  struct Case {
    std::string script;
    std::vector<std::string> env;
    std::string fuzz_build;  // below start()
    std::string corpus;      // below start(), where given
  } cases[] = {
      {"fuzz", {"BUILD_DIR=b"}, "b-fuzz", ""},
      {"fuzz", {"BUILD_DIR=./b/"}, "b-fuzz", ""},
      {"fuzz", {"FUZZ_BUILD_DIR=sub/fb"}, "sub/fb", ""},
      {"fuzz", {"FUZZ_BUILD_DIR=" + (world_ / "start/fb").string(), "FUZZ_CORPUS=kept"}, "fb", "kept"},
      {"test", {"BUILD_DIR=b2"}, "b2-fuzz", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("scripts/" + c.script + " with " + testing::PrintToString(c.env));
    const Ran ran = run(c.script, c.env);
    EXPECT_EQ(ran.status, 0) << ran.out;
    for (const std::string t : {"message_fuzz", "frame_fuzz"}) {
      EXPECT_NE(ran.out.find("fuzz: " + t + " #2\tDONE"), std::string::npos) << ran.out;
      EXPECT_TRUE(fs::exists(start() / c.fuzz_build / "fuzz" / t)) << "not built below where it started";
      if (!c.corpus.empty()) {
        EXPECT_TRUE(fs::exists(start() / c.corpus / t / ("unit-" + t))) << "the unit not kept";
      }
    }
  }
}

// A run narrowed to no test fails and says so; narrowed to some, it runs them (and no fuzz step).
TEST_F(Scripts, ARunNarrowedToNoTestFailsSayingSo) {
  struct Case {
    std::vector<std::string> env;
    bool passes;
  } cases[] = {
      {{"CTEST_ARGS=-R Sytem_Pu"}, false},
      {{"TARGETS=vantorel"}, false},
      {{"TARGETS=system_tests", "CTEST_ARGS=-E APush"}, false},
      {{"CTEST_ARGS=-R System_Pu"}, true},
      {{"TARGETS=system_tests vantorel"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.env));
    std::vector<std::string> env = c.env;
    env.push_back("BUILD_DIR=" + (world_ / "build").string());
    const Ran ran = run("test", env);
    EXPECT_EQ(ran.status == 0, c.passes) << ran.out;
    EXPECT_EQ(ran.out.find("No tests were found") != std::string::npos, !c.passes) << ran.out;
    EXPECT_EQ(ran.out.find("System_Push.APushArrives") != std::string::npos, c.passes) << ran.out;
    EXPECT_EQ(ran.out.find("fuzz: "), std::string::npos) << ran.out;
  }
}

// The seeds that the README's command writes into the work tree are the same bytes at every run:
// the fuzz step runs the generator twice and fails, naming what differs, where they are not.
TEST_F(Scripts, AFuzzRunFailsWhereTheSeedsComeOutOtherAtEveryRun) {
  for (const bool differ : {false, true}) {
    SCOPED_TRACE(differ ? "other seeds at every run" : "the same seeds");
    const Ran ran = run("fuzz", {"FUZZ_BUILD_DIR=fb", differ ? "STUB_SEEDS_DIFFER=1" : "STUB_SEEDS_DIFFER=0"});
    EXPECT_EQ(ran.status == 0, !differ) << ran.out;
    EXPECT_EQ(ran.out.find("config_fuzz/shipped") != std::string::npos, differ) << ran.out;
  }
  EXPECT_FALSE(fs::exists(start() / "tests")) << "the seeds were written where the command started";
}

}  // namespace
