// The Debian package as an operator receives it: unpacked with dpkg-deb into a temporary root,
// its file list, control fields, conffiles, maintainer scripts and systemd units checked, and the
// unpacked binary run (-v, and a worker that copies an object into the local VEX store).
// Nothing is installed on this machine: no dpkg -i, no root needed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/worker/child_process.h"
#include "e2e/worker/worker_stack.h"
#include "integration/worker/store_fixture.h"
#include "support/test_process.h"

extern char** environ;

namespace tidemark::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kVersion = TIDEMARK_VERSION;
const std::string kConfDir = TIDEMARK_CONFDIR;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Spit(const std::string& path, const std::string& data, fs::perms perms = fs::perms::none) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  if (perms != fs::perms::none) fs::permissions(path, perms);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

struct RunResult {
  int exit = -1;  // -1: could not start, or ended by a signal
  std::string out, err;
};

// Runs argv[0] (looked up in PATH unless it has a slash) with extra environment entries;
// standard output and error are collected through files in `scratch`.
RunResult RunCommand(const std::vector<std::string>& argv, const std::string& scratch,
              const std::vector<std::string>& env = {}) {
  static int seq = 0;
  const std::string outPath = scratch + "/run-" + std::to_string(++seq) + ".out";
  const std::string errPath = outPath.substr(0, outPath.size() - 4) + ".err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> store = argv;
  std::vector<char*> args;
  for (auto& a : store) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const std::string name = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (const auto& x : env) replaced = replaced || x.substr(0, x.find('=')) == name;
    if (!replaced) envStore.push_back(kv);
  }
  envStore.insert(envStore.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  RunResult r;
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, store[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    r.err = "spawn " + store[0] + ": " + std::strerror(rc);
    return r;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = Slurp(outPath);
  r.err += Slurp(errPath);
  return r;
}

// Full path of a program in PATH, or empty.
std::string Which(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream in(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(in, dir, ':')) {
    const std::string p = dir + "/" + name;
    if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// "Key: value" fields of a control file (continuation lines folded into the field).
std::map<std::string, std::string> ControlFields(const std::string& text) {
  std::map<std::string, std::string> out;
  std::string last;
  for (const auto& line : Lines(text)) {
    if (line.empty()) continue;
    if (line[0] == ' ' && !last.empty()) {
      out[last] += "\n" + line;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    last = line.substr(0, colon);
    out[last] = Trim(line.substr(colon + 1));
  }
  return out;
}

// Package names of a Depends field, without versions or alternatives' order.
std::set<std::string> DependNames(const std::string& depends) {
  std::set<std::string> out;
  std::string item;
  std::istringstream in(depends);
  while (std::getline(in, item, ',')) {
    std::istringstream alts(item);
    std::string alt;
    while (std::getline(alts, alt, '|')) {
      alt = Trim(alt);
      out.insert(alt.substr(0, alt.find_first_of(" (:")));
    }
  }
  return out;
}

// key -> values of one section of a unit or agent.conf file (keys as written).
std::map<std::string, std::vector<std::string>> Section(const std::string& text, const std::string& section) {
  std::map<std::string, std::vector<std::string>> out;
  std::string current;
  for (std::string line : Lines(text)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      current = line.substr(1, line.size() - 2);
      continue;
    }
    const size_t eq = line.find('=');
    if (current != section || eq == std::string::npos) continue;
    out[Trim(line.substr(0, eq))].push_back(Trim(line.substr(eq + 1)));
  }
  return out;
}

// agent.conf with `key` of `section` set to `value` (the existing line replaced, or one added
// right after the section header).
std::string SetConfKey(const std::string& text, const std::string& section, const std::string& key,
                       const std::string& value) {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  std::string out, current;
  bool done = false;
  for (const auto& raw : Lines(text)) {
    const std::string line = Trim(raw);
    if (!line.empty() && line.front() == '[' && line.back() == ']') {
      current = lower(line.substr(1, line.size() - 2));
      out += raw + "\n";
      if (current == lower(section) && !done) {
        out += key + " = " + value + "\n";
        done = true;
      }
      continue;
    }
    const size_t eq = line.find('=');
    if (current == lower(section) && eq != std::string::npos && lower(Trim(line.substr(0, eq))) == lower(key)) {
      continue;  // replaced by the line written after the header
    }
    out += raw + "\n";
  }
  if (!done) out += "[" + section + "]\n" + key + " = " + value + "\n";
  return out;
}

// The package, built once per test process (or by the ctest fixture), unpacked once.
class Package {
 public:
  static Package& Get() {
    static Package* p = new Package();  // shared by the tests of this process, never destroyed
    return *p;
  }
  const std::string& error() const { return error_; }
  const std::string& deb() const { return deb_; }
  const std::string& root() const { return root_; }      // dpkg-deb -x
  const std::string& control() const { return control_; }  // dpkg-deb -e
  const std::string& scratch() const { return scratch_; }
  const std::string& arch() const { return arch_; }
  std::string Path(const std::string& abs) const { return root_ + abs; }

 private:
  Package() {
    if (Which("dpkg-deb").empty() || Which("dpkg").empty()) {
      error_ = "skip: dpkg-deb is not installed";
      return;
    }
    std::string tmpl = (fs::temp_directory_path() / "tidemark-package-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      error_ = "mkdtemp failed";
      return;
    }
    scratch_ = tmpl;
    std::atexit([] { std::error_code ec; fs::remove_all(Get().scratch_, ec); });
    RunResult a = RunCommand({"dpkg", "--print-architecture"}, scratch_);
    arch_ = Trim(a.out);
    if (a.exit != 0 || arch_.empty()) {
      error_ = "dpkg --print-architecture: " + a.err;
      return;
    }
    const std::string name = "tidemark_" + kVersion + "_" + arch_ + ".deb";
    // The fixture's package, when it is at least as new as the binary it packs; otherwise
    // (the test binary run by hand) a fresh one.
    const std::string fixture = std::string(TIDEMARK_TEST_DEB_DIR) + "/" + name;
    const std::string binary = std::string(TIDEMARK_BIN_DIR) + "/tidemark";
    std::error_code ec;
    if (fs::exists(fixture) && fs::last_write_time(fixture, ec) >= fs::last_write_time(binary, ec)) {
      deb_ = fixture;
    } else {
      RunResult c = RunCommand({TIDEMARK_CPACK_COMMAND, "-G", "DEB", "-B", scratch_ + "/cpack", "--config", TIDEMARK_CPACK_CONFIG},
                        scratch_);
      deb_ = scratch_ + "/cpack/" + name;
      if (c.exit != 0 || !fs::exists(deb_)) {
        error_ = "cpack did not make " + name + ": " + c.out + c.err;
        return;
      }
    }
    root_ = scratch_ + "/root";
    control_ = scratch_ + "/control";
    for (const auto& cmd : {std::vector<std::string>{"dpkg-deb", "-x", deb_, root_},
                            std::vector<std::string>{"dpkg-deb", "-e", deb_, control_}}) {
      RunResult r = RunCommand(cmd, scratch_);
      if (r.exit != 0) {
        error_ = cmd[1] + " failed: " + r.err;
        return;
      }
    }
  }

  std::string error_, deb_, root_, control_, scratch_, arch_;
};

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& err = Package::Get().error();
    if (err.rfind("skip: ", 0) == 0) GTEST_SKIP() << err.substr(6);
    ASSERT_TRUE(err.empty()) << err;
  }
  const Package& pkg() { return Package::Get(); }
};

// dpkg-deb -c: path -> "mode owner".
std::map<std::string, std::string> Contents(const Package& pkg) {
  std::map<std::string, std::string> out;
  for (const auto& line : Lines(RunCommand({"dpkg-deb", "-c", pkg.deb()}, pkg.scratch()).out)) {
    std::istringstream in(line);
    std::string mode, owner, size, date, time, path;
    in >> mode >> owner >> size >> date >> time >> path;
    if (path.rfind("./", 0) != 0) continue;
    path = path.substr(1);
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    out[path] = mode + " " + owner;
  }
  return out;
}

TEST_F(PackageTest, FileNameCarriesTheProjectVersionAndArchitecture) {
  EXPECT_EQ(fs::path(pkg().deb()).filename().string(), "tidemark_" + kVersion + "_" + pkg().arch() + ".deb");
}

TEST_F(PackageTest, FilesAreTheServiceItsConfigurationAndDocsOnly) {
  const auto files = Contents(pkg());
  ASSERT_FALSE(files.empty());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/usr/bin/tidemark", "-rwxr-xr-x root/root"},
      {kConfDir + "/agent.conf", "-rw-r----- root/root"},
      {kConfDir + "/agent.conf.example", "-rw-r--r-- root/root"},
      {"/usr/lib/systemd/system/tidemark.service", "-rw-r--r-- root/root"},
      {"/usr/lib/systemd/system/tidemark@.service", "-rw-r--r-- root/root"},
      {"/usr/share/doc/tidemark/README.md", "-rw-r--r-- root/root"},
      {"/usr/share/doc/tidemark/packaging.md", "-rw-r--r-- root/root"},
      {"/usr/share/doc/tidemark/configuration.md", "-rw-r--r-- root/root"},
      {"/var/log/tidemark", "drwxr-xr-x root/root"},
      {"/var/lib/tidemark", "drwxr-xr-x root/root"},
  };
  for (const auto& [path, mode] : expected) {
    auto it = files.find(path);
    ASSERT_NE(it, files.end()) << path << " is not in the package";
    EXPECT_EQ(it->second, mode) << path;
  }
  // Only the binary is executable; no dev-stack tool, benchmark or test binary comes along, and
  // nothing lies outside /usr, /etc and /var.
  const std::set<std::string> devTools = {"vex-store", "control-plane", "task-feeder", "s3-store", "ks3-store",
                                          "kodo-store"};
  for (const auto& [path, mode] : files) {
    const std::string base = fs::path(path).filename().string();
    EXPECT_TRUE(path.rfind("/usr", 0) == 0 || path.rfind("/etc", 0) == 0 || path.rfind("/var", 0) == 0) << path;
    EXPECT_EQ(devTools.count(base), 0u) << path;
    EXPECT_NE(base.rfind("bench-", 0), 0u) << path;
    if (mode[0] == '-' && mode.find('x') != std::string::npos) {
      EXPECT_EQ(path, "/usr/bin/tidemark");
    }
  }
  // The files on disk after unpacking are the ones listed.
  EXPECT_TRUE(fs::is_regular_file(pkg().Path("/usr/bin/tidemark")));
  EXPECT_EQ(Slurp(pkg().Path(kConfDir + "/agent.conf")), Slurp(std::string(TIDEMARK_SOURCE_DIR) + "/conf/agent.conf.example"));
}

TEST_F(PackageTest, ControlFieldsNameVersionArchitectureAndEveryLinkedLibrary) {
  auto f = ControlFields(Slurp(pkg().control() + "/control"));
  EXPECT_EQ(f["Package"], "tidemark");
  EXPECT_EQ(f["Version"], kVersion);
  EXPECT_EQ(f["Architecture"], pkg().arch());
  EXPECT_FALSE(f["Maintainer"].empty());
  EXPECT_FALSE(f["Description"].empty());
  ASSERT_FALSE(f["Depends"].empty());
  const std::set<std::string> deps = DependNames(f["Depends"]);
  EXPECT_EQ(deps.count("adduser"), 1u) << f["Depends"];  // postinst creates the user with it

  // Every shared library the unpacked binary names (DT_NEEDED) belongs to a package in Depends.
  if (Which("readelf").empty() || Which("ldd").empty()) GTEST_SKIP() << "readelf or ldd is not installed";
  const std::string binary = pkg().Path("/usr/bin/tidemark");
  RunResult elf = RunCommand({"readelf", "-d", binary}, pkg().scratch());
  ASSERT_EQ(elf.exit, 0) << elf.err;
  std::set<std::string> needed;
  for (const auto& line : Lines(elf.out)) {
    const size_t at = line.find("(NEEDED)");
    const size_t open = line.find('[', at), close = line.find(']', open);
    if (at != std::string::npos && open != std::string::npos && close != std::string::npos) {
      needed.insert(line.substr(open + 1, close - open - 1));
    }
  }
  EXPECT_GE(needed.size(), 3u) << elf.out;  // libc, libstdc++, libcurl at least
  // Where the loader finds each of them, then (one dpkg -S for all) which package has it; with
  // merged /usr a file may be registered under /lib or /usr/lib, so the pattern allows both.
  RunResult ldd = RunCommand({"ldd", binary}, pkg().scratch());
  ASSERT_EQ(ldd.exit, 0) << ldd.err;
  std::vector<std::string> query = {"dpkg", "-S"};
  for (const auto& line : Lines(ldd.out)) {
    const std::string name = Trim(line.substr(0, line.find(" => ")));
    const size_t arrow = line.find("=> /");
    if (arrow == std::string::npos || needed.count(name) == 0) continue;
    std::string lib = line.substr(arrow + 3, line.find(" (", arrow) - arrow - 3);
    if (lib.rfind("/usr/", 0) == 0) lib = lib.substr(4);
    query.push_back("*" + lib);
  }
  ASSERT_EQ(query.size() - 2, needed.size()) << "not every needed library resolves: " << ldd.out;
  RunResult owners = RunCommand(query, pkg().scratch());
  std::map<std::string, std::string> ownerOf;  // library name -> package
  for (const auto& line : Lines(owners.out)) {
    const size_t sep = line.find(": /");
    if (sep == std::string::npos) continue;
    ownerOf[fs::path(line.substr(sep + 2)).filename().string()] = line.substr(0, line.find_first_of(":,"));
  }
  for (const auto& lib : needed) {
    ASSERT_EQ(ownerOf.count(lib), 1u) << lib << " belongs to no installed package: " << owners.out << owners.err;
    EXPECT_EQ(deps.count(ownerOf[lib]), 1u) << lib << " comes from " << ownerOf[lib]
                                             << ", not in Depends: " << f["Depends"];
  }
}

TEST_F(PackageTest, ConffilesListEveryFileUnderEtc) {
  std::set<std::string> conffiles;
  for (const auto& line : Lines(Slurp(pkg().control() + "/conffiles"))) {
    if (!Trim(line).empty()) conffiles.insert(Trim(line));
  }
  EXPECT_EQ(conffiles.count(kConfDir + "/agent.conf"), 1u);
  std::set<std::string> underEtc;
  for (const auto& [path, mode] : Contents(pkg())) {
    if (path.rfind("/etc/", 0) == 0 && mode[0] == '-') underEtc.insert(path);
  }
  EXPECT_EQ(conffiles, underEtc);
}

// A directory of stand-ins for the commands a maintainer script may call: each records its
// arguments in calls.log and exits 0, except getent, which answers as told.
class Stubs {
 public:
  Stubs(const std::string& dir, bool userExists) : dir_(dir) {
    fs::remove_all(dir_);
    for (const char* cmd : {"adduser", "addgroup", "chown", "chmod", "systemctl", "dpkg-statoverride", "rm"}) {
      // dpkg-statoverride --list answers "no override" (exit 1), as on a host without one.
      const std::string tail = std::string(cmd) == "dpkg-statoverride" ? "exit 1\n" : "exit 0\n";
      Spit(dir_ + "/" + cmd, "#!/bin/sh\necho \"" + std::string(cmd) + " $*\" >> " + log() + "\n" + tail,
           fs::perms::owner_all);
    }
    Spit(dir_ + "/getent", "#!/bin/sh\necho \"getent $*\" >> " + log() + "\n" + (userExists ? "echo \"$2:x:999:999::/:/bin/false\"\nexit 0\n" : "exit 2\n"),
         fs::perms::owner_all);
  }
  std::string log() const { return dir_ + "/calls.log"; }
  std::vector<std::string> Calls() const { return Lines(Slurp(log())); }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

bool HasCall(const std::vector<std::string>& calls, const std::string& prefix) {
  return std::any_of(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
}

TEST_F(PackageTest, MaintainerScriptsAreExecutableShellThatParses) {
  for (const char* name : {"postinst", "prerm", "postrm"}) {
    const std::string path = pkg().control() + "/" + name;
    ASSERT_TRUE(fs::exists(path)) << name;
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0755)) << name;
    EXPECT_EQ(Slurp(path).rfind("#!/bin/sh\n", 0), 0u) << name;
    RunResult r = RunCommand({"/bin/sh", "-n", path}, pkg().scratch());
    EXPECT_EQ(r.exit, 0) << name << ": " << r.err;
  }
}

// postinst with every command it may call replaced, so nothing on this machine changes: it
// creates the system user and group only when they are missing, so a second run does nothing.
TEST_F(PackageTest, PostinstCreatesTheSystemUserOnlyWhenMissing) {
  const std::string postinst = pkg().control() + "/postinst";
  {
    Stubs stubs(pkg().scratch() + "/stubs-new", false);
    RunResult r = RunCommand({"/bin/sh", postinst, "configure", ""}, pkg().scratch(), {"PATH=" + stubs.dir()});
    ASSERT_EQ(r.exit, 0) << r.err;
    const auto calls = stubs.Calls();
    EXPECT_TRUE(HasCall(calls, "addgroup --system --quiet tidemark")) << Slurp(stubs.log());
    EXPECT_TRUE(HasCall(calls, "adduser --system --quiet --ingroup tidemark --home /var/lib/tidemark --no-create-home "
                               "--shell /usr/sbin/nologin"))
        << Slurp(stubs.log());
  }
  {
    Stubs stubs(pkg().scratch() + "/stubs-again", true);
    RunResult r = RunCommand({"/bin/sh", postinst, "configure", kVersion}, pkg().scratch(), {"PATH=" + stubs.dir()});
    ASSERT_EQ(r.exit, 0) << r.err;
    const auto calls = stubs.Calls();
    EXPECT_TRUE(HasCall(calls, "getent passwd tidemark")) << Slurp(stubs.log());
    EXPECT_FALSE(HasCall(calls, "adduser")) << Slurp(stubs.log());
    EXPECT_FALSE(HasCall(calls, "addgroup")) << Slurp(stubs.log());
    // Ownership is only touched where the paths exist; systemd only where it runs.
    for (const std::string path : {"/var/log/tidemark", "/var/lib/tidemark"}) {
      EXPECT_EQ(HasCall(calls, "chown tidemark:tidemark " + path), fs::is_directory(path)) << path;
    }
    EXPECT_EQ(HasCall(calls, "chown root:tidemark " + kConfDir + "/agent.conf"),
              fs::is_regular_file(kConfDir + "/agent.conf"));
    EXPECT_EQ(HasCall(calls, "systemctl daemon-reload"), fs::is_directory("/run/systemd/system"));
  }
  {
    Stubs stubs(pkg().scratch() + "/stubs-bad", true);
    RunResult r = RunCommand({"/bin/sh", postinst, "frobnicate"}, pkg().scratch(), {"PATH=" + stubs.dir()});
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(stubs.Calls().empty());
  }
}

TEST_F(PackageTest, PrermStopsEveryInstanceOnRemoveButNotOnUpgrade) {
  const std::string prerm = pkg().control() + "/prerm";
  const bool systemd = fs::is_directory("/run/systemd/system");
  for (const std::string action : {"remove", "upgrade"}) {
    Stubs stubs(pkg().scratch() + "/stubs-prerm-" + action, true);
    RunResult r = RunCommand({"/bin/sh", prerm, action, kVersion}, pkg().scratch(), {"PATH=" + stubs.dir()});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(HasCall(stubs.Calls(), "systemctl stop tidemark.service tidemark@*.service"), systemd && action == "remove")
        << action << ": " << Slurp(stubs.log());
  }
}

// postrm with every command it may call replaced: removing keeps the configuration and the logs
// (Debian policy); purging removes the logs and the data, and even then leaves the configuration
// to dpkg, which purges it as conffiles.
TEST_F(PackageTest, PostrmRemovesLogsAndDataOnlyOnPurge) {
  const std::string postrm = pkg().control() + "/postrm";
  for (const std::string action : {"remove", "purge"}) {
    Stubs stubs(pkg().scratch() + "/stubs-postrm-" + action, true);
    RunResult r = RunCommand({"/bin/sh", postrm, action}, pkg().scratch(), {"PATH=" + stubs.dir()});
    ASSERT_EQ(r.exit, 0) << r.err;
    const auto calls = stubs.Calls();
    EXPECT_EQ(HasCall(calls, "rm -rf /var/log/tidemark /var/lib/tidemark"), action == "purge")
        << action << ": " << Slurp(stubs.log());
    for (const auto& c : calls) EXPECT_EQ(c.find(kConfDir), std::string::npos) << action << ": " << c;
  }
}

// `cmake --install` (what `make install` runs) under DESTDIR with a prefix of its own: the
// binary, the example configuration under the absolute configuration directory, the
// documentation, and both units naming the binary of that prefix; no dev-stack tool.
TEST_F(PackageTest, InstallHonoursDestdirAndPrefix) {
  const std::string root = pkg().scratch() + "/destdir";
  fs::remove_all(root);
  const std::string buildDir = fs::path(TIDEMARK_BIN_DIR).parent_path().string();
  RunResult r = RunCommand({"cmake", "--install", buildDir, "--prefix", "/opt/tm"}, pkg().scratch(),
                           {"DESTDIR=" + root});
  ASSERT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_TRUE(fs::is_regular_file(root + "/opt/tm/bin/tidemark"));
  EXPECT_FALSE(fs::exists(root + "/opt/tm/bin/vex-store"));
  EXPECT_TRUE(fs::is_regular_file(root + kConfDir + "/agent.conf.example"));
  EXPECT_FALSE(fs::exists(root + kConfDir + "/agent.conf"));
  EXPECT_TRUE(fs::is_regular_file(root + "/opt/tm/share/doc/tidemark/README.md"));
  for (const std::string unit : {"tidemark.service", "tidemark@.service"}) {
    const std::string text = Slurp(root + "/opt/tm/lib/systemd/system/" + unit);
    EXPECT_NE(text.find("ExecStart=/opt/tm/bin/tidemark -c " + kConfDir), std::string::npos) << unit << ":\n" << text;
  }
  fs::remove_all(root);
}

struct UnitCase {
  const char* file;
  const char* confDir;  // relative to the configuration directory
  const char* logsDir;
};
void PrintTo(const UnitCase& c, std::ostream* os) { *os << c.file; }

class UnitTest : public PackageTest, public ::testing::WithParamInterface<UnitCase> {};

// The unit runs the packaged binary on the packaged configuration as the tidemark user, treats
// the exit status 1 of an orderly shutdown as success, waits longer than the configured drain,
// and gives write access exactly where the configuration writes.
TEST_P(UnitTest, RunsTheBinaryAsTheServiceUserWithinTheConfiguredLimits) {
  const UnitCase c = GetParam();
  const std::string unit = Slurp(pkg().Path(std::string("/usr/lib/systemd/system/") + c.file));
  ASSERT_FALSE(unit.empty()) << c.file;
  auto s = Section(unit, "Service");
  auto one = [&](const std::string& key) {
    EXPECT_EQ(s[key].size(), 1u) << key;
    return s[key].empty() ? std::string() : s[key].back();
  };
  EXPECT_EQ(one("ExecStart"), "/usr/bin/tidemark -c " + kConfDir + c.confDir);
  EXPECT_TRUE(fs::is_regular_file(pkg().Path("/usr/bin/tidemark")));
  EXPECT_EQ(one("User"), "tidemark");
  EXPECT_EQ(one("Group"), "tidemark");
  EXPECT_EQ(one("SuccessExitStatus"), "1");
  EXPECT_EQ(one("Restart"), "on-failure");
  EXPECT_EQ(one("NoNewPrivileges"), "yes");
  EXPECT_EQ(one("PrivateTmp"), "yes");
  EXPECT_EQ(one("ProtectSystem"), "strict");
  EXPECT_EQ(one("LogsDirectory"), c.logsDir);
  EXPECT_EQ(Section(unit, "Install")["WantedBy"], std::vector<std::string>{"multi-user.target"});

  // Against the shipped configuration: the stop time-out outlasts the drain plus the final
  // one-second pause, and the log and data directories are the ones systemd makes writable.
  const std::string conf = Slurp(pkg().Path(kConfDir + "/agent.conf"));
  const auto worker = Section(conf, "Worker");
  ASSERT_EQ(worker.count("ShutdownTimeout"), 1u);
  const long drain = std::stol(worker.at("ShutdownTimeout").back());
  EXPECT_GT(std::stol(one("TimeoutStopSec")), drain + 1);
  if (std::string(c.confDir).empty()) {
    EXPECT_EQ(Section(conf, "Log")["LogPath"].back(), "/var/log/" + one("LogsDirectory"));
    EXPECT_EQ(Section(conf, "Agent")["DataPath"].back(), "/var/lib/" + one("StateDirectory"));
  } else {
    EXPECT_EQ(one("StateDirectory"), "tidemark/%i");
  }
}

INSTANTIATE_TEST_SUITE_P(Units, UnitTest,
                         ::testing::Values(UnitCase{"tidemark.service", "", "tidemark"},
                                           UnitCase{"tidemark@.service", "/%i", "tidemark/%i"}),
                         [](const auto& info) { return std::string(info.param.logsDir).find('%') == std::string::npos
                                                           ? std::string("Service")
                                                           : std::string("Template"); });

// systemd's own check, on a root made of the unpacked package plus this machine's units (the
// targets the service is ordered against). Unknown keys and bad values are only warnings to
// systemd-analyze, so any line about our units fails the test.
TEST_F(PackageTest, SystemdAnalyzeVerifiesBothUnits) {
  const std::string analyze = Which("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  if (!fs::exists("/usr/lib/systemd/system/multi-user.target")) {
    GTEST_SKIP() << "this machine has no systemd units to verify against";
  }
  const std::string root = pkg().scratch() + "/verify-root";
  fs::remove_all(root);
  fs::copy(pkg().root(), root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  for (const auto& e : fs::directory_iterator("/usr/lib/systemd/system")) {
    const fs::path to = fs::path(root + "/usr/lib/systemd/system") / e.path().filename();
    if (fs::exists(fs::symlink_status(to))) continue;
    std::error_code ec;
    fs::copy(e.path(), to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  }
  for (const char* unit : {"tidemark.service", "tidemark@worker1.service"}) {
    RunResult r = RunCommand({analyze, "verify", "--root=" + root, unit}, pkg().scratch());
    EXPECT_EQ(r.exit, 0) << unit << ": " << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("tidemark"), std::string::npos) << unit << ": " << r.out << r.err;
  }
  // The check does catch a broken unit: the same root without the binary fails.
  fs::remove(root + "/usr/bin/tidemark");
  RunResult broken = RunCommand({analyze, "verify", "--root=" + root, "tidemark.service"}, pkg().scratch());
  EXPECT_NE(broken.exit, 0) << broken.out << broken.err;
}

TEST_F(PackageTest, UnpackedBinaryPrintsTheBannerOfThePackageVersion) {
  RunResult r = RunCommand({pkg().Path("/usr/bin/tidemark"), "-v"}, pkg().scratch());
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "tidemark agent v" + ControlFields(Slurp(pkg().control() + "/control"))["Version"] +
                       " from https://github.com/tidemark/tidemark\n");
}

// The unpacked binary, configured by the packaged agent.conf with only the role, the addresses
// and the writable paths changed, runs as a worker of the task feeder and copies a local file
// into the local VEX store; SIGTERM then ends it with the status the units accept.
TEST_F(PackageTest, UnpackedWorkerWithThePackagedConfigurationCopiesAnObject) {
  worker_test::TempDir dir;
  worker_test::Store store;
  std::string err = store.Start(dir.path());
  ASSERT_TRUE(err.empty()) << err;

  const std::string data = worker_test::Pattern(300 * 1024 + 17, 7);
  Spit(dir / "src/object.bin", data);
  TaskLine task;
  task.Set("SrcType", 13)
      .Set("SrcObjectName", dir / "src/object.bin")
      .Set("SrcPrefix", dir / "src/")
      .Bytes("DstAkEncrypt", worker_test::kAk)
      .Bytes("DstSkEncrypt", worker_test::kSk)
      .Set("DstEndpoint", store.endpoint())
      .Set("DstBucketName", "packaged")
      .Set("DstPrefix", "from-deb")
      .Set("DstStorageClass", "STANDARD")
      .Set("ObjectSize", static_cast<int64_t>(data.size()))
      .Set("MigTaskInfoID", "package-e2e")
      .Set("TaskID", "t-package");
  Spit(dir / "tasks.jsonl", task.Text() + "\n");
  const std::string token = "package-e2e-token";
  auto feeder = testsupport::TestProcess::Start(testsupport::ToolPath("task-feeder"),
                                                {"--listen", "127.0.0.1:0", "--token", token, "--tasks", dir / "tasks.jsonl",
                                                 "--max-retry", "1", "--expire", "60"},
                                                &err);
  ASSERT_TRUE(feeder) << err;

  std::string conf = Slurp(pkg().Path(kConfDir + "/agent.conf"));
  ASSERT_FALSE(conf.empty());
  conf = SetConfKey(conf, "Log", "LogPath", dir / "log");
  conf = SetConfKey(conf, "Agent", "Type", "worker");
  conf = SetConfKey(conf, "Agent", "RPCServerListenPort", std::to_string(feeder->port()));
  conf = SetConfKey(conf, "Agent", "SecurityToken", token);
  conf = SetConfKey(conf, "Agent", "DataPath", dir / "data");
  conf = SetConfKey(conf, "Worker", "AgentServer", "127.0.0.1");
  Spit(dir / "conf/agent.conf", conf);

  ChildProcess worker;
  err = worker.Start(pkg().Path("/usr/bin/tidemark"), {"-c", dir / "conf"}, dir / "worker.out", dir / "worker.err");
  ASSERT_TRUE(err.empty()) << err;

  // The feeder prints one result line per task once all have finished.
  std::string result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (result.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& line : Lines(feeder->Output())) {
      if (line.find("\"TaskID\":\"t-package\"") != std::string::npos) result = line;
    }
    if (result.empty()) {
      ASSERT_TRUE(worker.Running()) << Slurp(dir / "worker.out") << Slurp(dir / "worker.err");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_FALSE(result.empty()) << "no result from the feeder; worker said: " << Slurp(dir / "worker.out");
  EXPECT_NE(result.find("\"succeeded\":true"), std::string::npos) << result;
  const std::optional<std::string> stored = store.Get("packaged", "from-deb/object.bin");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(*stored == data) << "stored " << stored->size() << " bytes of " << data.size();

  worker.Signal(SIGTERM);
  EXPECT_EQ(worker.WaitExit(std::chrono::seconds(60)), std::optional<int>(1));
  EXPECT_NE(Slurp(dir / "log/worker.log.wf").find("agent-worker shutdown success"), std::string::npos);
}

}  // namespace
}  // namespace tidemark::e2e
