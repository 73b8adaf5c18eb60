// The release check: its pure rules as tables, the request and the reply
// against a loopback stand-in of the releases interface over TLS, the whole
// check with recorded dialogs, and the built worker's batch with the check off.
#include "velmar/batch/update_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "testing/fixtures.h"
#include "testing/worker_program.h"
#include "velmar/support/fs.h"
#include "velmar/support/json.h"
#include "velmar/support/process.h"
#include "velmar/support/text.h"

namespace velmar::update_check {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// --- Channel, versions, assets, names ---------------------------------------------------

TEST(ReleaseCheckRules, TheChannelFileDecidesWhetherTheCheckRuns) {
  // Each row goes through both steps, from file content to channel word and from there to the
  // decision, because a channel can be read correctly and still be off for the platform, as with
  // "direct" on Windows.
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    const char* platform;
    std::string channel;
    bool enabled;
  };
  const Case cases[] = {
      {"no file", std::nullopt, "darwin", "direct", true},
      {"direct with blanks", " direct\n", "darwin", "direct", true},
      {"direct on Windows", "direct", "win32", "direct", false},
      {"Direct with a capital", "Direct", "darwin", "disabled", false},
      {"the Linux bundle's word", "linux\n", "linux", "disabled", false},
      {"Mac direct", "mac-direct", "darwin", "mac-direct", false},
      {"Mac App Store", "mac-app-store", "darwin", "mac-app-store", false},
      {"Windows store", "windows-store", "win32", "windows-store", false},
      {"empty file", "", "darwin", "disabled", false},
  };
  for (const Case& c : cases) {
    // A new folder for each row keeps the file of one row out of the next; the row without content
    // needs a folder that really has no channel file.
    testing::TempDir dir;
    const stdfs::path file = dir / "distribution-channel.txt";
    if (c.content) testing::write_bytes(file, *c.content);
    const std::string channel = distribution_channel(file);
    EXPECT_EQ(channel, c.channel) << c.name;
    EXPECT_EQ(github_update_checks_enabled(c.platform, channel), c.enabled) << c.name;
  }
}

TEST(ReleaseCheckRules, VersionsCompareAsNumbers) {
  // The digit in "beta2" counts as a number of its own, and the letters and signs around it only
  // separate.
  EXPECT_THAT(version_tuple("v1.10.3-beta2"), ElementsAre(1u, 10u, 3u, 2u));
  EXPECT_THAT(version_tuple("release"), ElementsAre(0u));
  // The first run has 23 digits and stops at the largest value. The dot ends it, so the 1 after it
  // is read normally.
  EXPECT_THAT(version_tuple("99999999999999999999999.1"), ElementsAre(UINT64_MAX, 1u));
  struct Case {
    const char* current;
    const char* latest;
    bool newer;
  };
  // Comparing text would put "1.10" before "1.9"; as numbers 10 is greater than 9. "2.0" and
  // "2.0.0" are equal after padding, an empty version counts as 0, and in "3" against "2.99.99"
  // the first number already decides.
  const Case cases[] = {
      {"1.9", "1.10", true},   {"1.10", "1.9", false}, {"2.0", "2.0.0", false}, {"1.2.0", "1.2", false},
      {"2.0.0", "2.0.1", true}, {"0.1.0", "0.1.0", false}, {"", "0.0.1", true},   {"3", "2.99.99", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(newer_version_available(c.current, c.latest), c.newer) << c.current << " -> " << c.latest;
  }
}

// Each address is the fixed prefix plus the unchanged name, so a test can rebuild the expected
// address from the asset's name. Blanks stay unencoded, as package_asset_url() passes the address
// on without parsing it.
List assets(std::initializer_list<const char*> names) {
  List list;
  for (const char* name : names) {
    list.emplace_back(Table{{"name", name}, {"browser_download_url", std::string("https://dl.example/") + name}});
  }
  return list;
}

TEST(ReleaseCheckRules, TheInstallerAssetFitsThePlatformAndMachine) {
  struct Case {
    const char* name;
    List assets;
    const char* machine;
    const char* platform;
    std::string chosen;  // the asset's name, "" for none
  };
  // The rows follow the passes of package_asset_url(): exact names first, then a name without
  // markers, then markers of the machine. In most of them the asset that should win is listed
  // last, so taking the first installer would fail. The universal package also shows that names
  // match in any case while the returned address keeps its capitals.
  const Case cases[] = {
      {"the plain name wins over an architecture",
       assets({"Talvesh Installer arm64.pkg", "talvesh installer.pkg"}), "arm64", "darwin", "talvesh installer.pkg"},
      {"the universal package name", assets({"Talvesh Installer x64.pkg", "Talvesh-Installer-Apple-Silicon-Intel.pkg"}),
       "x86_64", "darwin", "Talvesh-Installer-Apple-Silicon-Intel.pkg"},
      {"a name without markers before one with", assets({"Talvesh Installer x86_64.pkg", "Talvesh Installer 2.1.pkg"}),
       "x86_64", "darwin", "Talvesh Installer 2.1.pkg"},
      {"Apple silicon", assets({"Talvesh Installer x86_64.pkg", "Talvesh Installer arm64.pkg"}), "arm64", "darwin",
       "Talvesh Installer arm64.pkg"},
      {"aarch64 counts as Apple silicon", assets({"app-intel.pkg", "app-apple-silicon.pkg"}), " AArch64 ", "darwin",
       "app-apple-silicon.pkg"},
      {"Intel", assets({"Talvesh Installer arm64.pkg", "Talvesh Installer x86_64.pkg"}), "x86_64", "darwin",
       "Talvesh Installer x86_64.pkg"},
      {"no installer kind", assets({"Talvesh Installer.dmg", "notes.txt"}), "arm64", "darwin", ""},
      {"no package for the machine", assets({"Talvesh Installer arm64.pkg"}), "x86_64", "darwin", ""},
      {"Windows prefers .exe", assets({"talvesh installer.msix", "talvesh-windows-setup.exe"}), "amd64", "win32",
       "talvesh-windows-setup.exe"},
      {"Windows bundle before package", assets({"talvesh installer.msix", "talvesh installer.msixbundle"}), "amd64",
       "win32", "talvesh installer.msixbundle"},
      {"packages are not for Windows", assets({"talvesh installer.pkg"}), "amd64", "win32", ""},
  };
  for (const Case& c : cases) {
    const std::string url = package_asset_url(c.assets, c.machine, c.platform);
    // An empty choice expects an empty address, not the bare prefix.
    EXPECT_EQ(url, c.chosen.empty() ? "" : "https://dl.example/" + c.chosen) << c.name;
  }
  // The name alone would win the first pass, but an address of blanks is trimmed to nothing and
  // the asset is dropped before any pass runs.
  List without_address = {Table{{"name", "talvesh installer.pkg"}, {"browser_download_url", "  "}}};
  EXPECT_EQ(package_asset_url(without_address, "arm64", "darwin"), "");
}

TEST(ReleaseCheckRules, AHostileTagNeverReachesAPath) {
  struct Case {
    const char* tag;
    bool accepted;
    const char* version;
  };
  // The line break in "v2.0\n" is trimmed before the characters are tested, so that tag passes,
  // while the blank inside "2.0 beta" stays and is refused. The last row ends in a two-byte UTF-8
  // letter, whose bytes lie outside the permitted ASCII ranges.
  const Case cases[] = {
      {"V2.0.1", true, "2.0.1"},       {"v3.1.0-rc.1+build5", true, "3.1.0-rc.1+build5"},
      {"2.0", true, "2.0"},            {"../../x", false, ""},
      {"2.0 beta", false, ""},         {"v2/../../evil", false, ""},
      {"..\\x", false, ""},            {"v2.0\n", true, "2.0"},  // trimmed
      {"2.0\xc3\xa9", false, ""},
  };
  for (const Case& c : cases) {
    // No assets are given: a release is accepted or refused on its tag and page alone.
    const Value reply = Table{{"tag_name", c.tag}, {"html_url", "https://code.example/r/1"}};
    const std::optional<UpdateInfo> update = release_from_reply(reply, "arm64", "darwin");
    ASSERT_EQ(update.has_value(), c.accepted) << c.tag;
    if (update) EXPECT_EQ(update->latest_version, c.version) << c.tag;
  }
  // The name is made safe by itself too.
  const stdfs::path downloads = "/home/u/Downloads";
  struct Name {
    const char* version;
    const char* platform;
    const char* url;
    const char* file;
  };
  // The first two rows lose their slashes and blanks, the third takes its suffix from the address
  // in spite of the capitals and the query, and the last falls back to ".exe" because ".zip" is no
  // installer kind.
  const Name names[] = {
      {"../../x", "darwin", "", "Talvesh Installer ....x.pkg"},
      {"2.0 / beta", "darwin", "https://dl.example/a.pkg", "Talvesh Installer 2.0beta.pkg"},
      {"2.0", "win32", "https://dl.example/dl/Setup.MSIX?sig=1", "Talvesh Installer 2.0.msix"},
      {"2.0", "win32", "https://dl.example/setup.zip", "Talvesh Installer 2.0.exe"},
  };
  for (const Name& n : names) {
    const stdfs::path path = versioned_installer_path(n.version, downloads, n.platform, n.url);
    // An unchanged parent shows that nothing in the version opened another folder.
    EXPECT_EQ(path.parent_path(), downloads) << n.version;
    EXPECT_EQ(path.filename(), n.file) << n.version;
  }
}

TEST(ReleaseCheckRules, TheRequestGoesOverHttpsToTheConfiguredRepository) {
  // The expected address names port 443 explicitly, the default of https, although the configured
  // one has no port. The dot in "name.app" is a permitted character.
  EXPECT_EQ(release_request_url("https://api.code.example", "owner/name.app"),
            "https://api.code.example:443/repos/owner/name.app/releases/latest");
  // Each pair breaks one rule and keeps the others: the scheme twice, then too few parts, too many
  // parts, a parent folder, a blank, and a query that would alter the request.
  for (const auto& [api, repo] : std::vector<std::pair<std::string, std::string>>{
           {"http://api.code.example", "owner/name"},
           {"ftp://api.code.example", "owner/name"},
           {"https://api.code.example", "owner"},
           {"https://api.code.example", "owner/name/extra"},
           {"https://api.code.example", "../name"},
           {"https://api.code.example", "owner/na me"},
           {"https://api.code.example", "owner/name?x=1"},
       }) {
    EXPECT_EQ(release_request_url(api, repo), std::nullopt) << api << " " << repo;
  }
}

// --- A loopback stand-in of the releases interface ------------------------------------------

// A certificate for 127.0.0.1 that this process trusts, made once.
const stdfs::path& loopback_certificate_dir() {
  // Both statics are set up on the first call and last until the process ends, so all servers
  // share one certificate and its files outlive them.
  static testing::TempDir dir;
  // The environment variable is set inside this initialiser, so it is in place before the first
  // server exists and before any client connects to one. OpenSSL reads its default trusted
  // certificates from the file that SSL_CERT_FILE names.
  static const bool made = [] {
    // The alternative name carries the IP address because clients check an address against that
    // entry. -nodes leaves the key without a passphrase, so the server can load it unattended.
    const process::RunResult made = process::run(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (dir / "key.pem").string(), "-out",
         (dir / "cert.pem").string(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    // A static whose initialiser throws is not counted as initialised, so the next call tries
    // again.
    if (made.exit_code != 0) throw std::runtime_error("openssl: " + made.err);
    ::setenv("SSL_CERT_FILE", (dir / "cert.pem").c_str(), 1);
    return true;
  }();
  (void)made;
  return dir.path();
}

// Runs an HTTPS server on a thread of its own for as long as the object lives. Every path gets
// `reply` with `status`, except one that serves installer bytes, and each request is recorded. A
// test sets `reply` and `status` before it makes the request they are meant for.
class ReleaseServer {
 public:
  ReleaseServer()
      : server_((loopback_certificate_dir() / "cert.pem").c_str(), (loopback_certificate_dir() / "key.pem").c_str()) {
    // The pattern matches every path, so a GET to an unexpected address is recorded too and shows
    // up in a comparison of requests().
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Path and Accept header go into one string, so a single comparison covers both. The lock
        // is needed because handlers run on the server's threads while the test reads the list.
        requests_.push_back(request.path + " Accept=" + request.get_header_value("Accept"));
      }
      // This path is answered before `status` and `reply` are used, so one server can give both
      // the release and its installer.
      if (request.path == "/dl/installer.pkg") {
        response.set_content("installer bytes", "application/octet-stream");
        return;
      }
      response.status = status;
      response.set_content(reply, "application/json");
    });
    // Binding comes before the thread starts, so the port picked by the system is known when the
    // constructor returns. Listening blocks until stop() is called and therefore needs the thread.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the server runs would be lost, and the join would wait for ever.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ReleaseServer() {
    // stop() lets the listening call return, and only then can the join finish. Destroying a
    // thread that was not joined would end the program.
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path = "") const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy made under the lock, so the caller's list does not change while it is
    // compared.
    return requests_;
  }

  std::string reply;
  int status = 200;

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// The asset's name is one of the preferred names for ".pkg", so it is chosen for any Mac. An empty
// asset_url makes the asset unusable and gives a release without an installer.
std::string release_reply(const std::string& tag, const std::string& asset_url) {
  return json::dump(Table{
      {"tag_name", tag},
      {"html_url", "https://code.example/talvesh/releases/" + tag},
      {"assets", List{Table{{"name", "Talvesh Installer.pkg"}, {"browser_download_url", asset_url}}}},
  });
}

// A check as a Mac with a verified installer sees it, with every dialog recorded.
struct RecordedCheck {
  // The callbacks hold `this`, so a RecordedCheck has to stay where it was built; a copy's
  // callbacks would still write to the first object.
  explicit RecordedCheck(const std::string& api_url) {
    check.channel = "direct";
    check.platform_name = "darwin";
    check.machine = "arm64";
    // Older than the 1.10, 2.0 and 9.0 that tests offer, so a check that gets through shows a
    // dialog.
    check.app_version = "1.9";
    check.api_url = api_url;
    check.repo = "talvesh/talvesh";
    // The subfolder is not created here, so a download has to create it, and a refused one can be
    // seen to leave nothing.
    check.downloads_dir = downloads.path() / "Downloads";
    check.show_dialog = [this](const std::string& title, const std::string& message,
                               const std::vector<std::string>& buttons, const std::string& default_button) {
      dialogs.push_back(title + "\n" + message + "\n[" + text::join(buttons, "|") + "] " + default_button);
      // Answers are used up from the front, one for each dialog. Once they run out the default
      // button is pressed, so a test without answers accepts every offer.
      const std::string answer = answers.empty() ? default_button : answers.front();
      if (!answers.empty()) answers.erase(answers.begin());
      return answer;
    };
    check.open_url = [this](const std::string& url) { opened.push_back("url " + url); };
    check.open_file = [this](const stdfs::path& path) { opened.push_back("file " + path.filename().string()); };
    check.verify_installer = [this](const stdfs::path& installer) {
      // The download has a random hidden name at this point, so its content is recorded rather
      // than its path. This also shows that the bytes are complete on disk before the signature is
      // judged.
      verified.push_back(fs::read_file(installer));
      return verdict;
    };
  }
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    // A title is the part up to the first line break, as show_dialog above joins the texts.
    for (const std::string& dialog : dialogs) out.push_back(dialog.substr(0, dialog.find('\n')));
    return out;
  }
  std::vector<std::string> downloaded_files() const {
    std::vector<std::string> names;
    // Iterating over a missing folder would throw, and a refused update does not create one.
    if (!fs::is_directory(check.downloads_dir)) return names;
    for (const auto& entry : stdfs::directory_iterator(check.downloads_dir)) names.push_back(entry.path().filename());
    // A directory is listed in no particular order, so the names are sorted for comparison.
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir downloads;
  ReleaseCheck check;
  std::vector<std::string> answers;
  std::vector<std::string> dialogs;
  std::vector<std::string> opened;
  std::vector<std::string> verified;
  std::string verdict;  // "" passes
};

TEST(ReleaseCheckRequest, TheAnswerIsReadIntoTheRelease) {
  ReleaseServer server;
  RecordedCheck recorded(server.url());
  // The capital V is dropped from the version but stays in the page address, which is taken as it
  // is.
  server.reply = release_reply("V2.0.1", "https://dl.example/Talvesh%20Installer.pkg");
  const std::optional<UpdateInfo> update = latest_release(recorded.check);
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(update->latest_version, "2.0.1");
  EXPECT_EQ(update->release_url, "https://code.example/talvesh/releases/V2.0.1");
  EXPECT_EQ(update->package_url, "https://dl.example/Talvesh%20Installer.pkg");
  // Compares the whole list, so a second request would fail here as well as a wrong path or
  // header.
  EXPECT_THAT(server.requests(),
              ElementsAre("/repos/talvesh/talvesh/releases/latest Accept=application/vnd.github+json"));

  struct Case {
    const char* name;
    int status;
    std::string reply;
  };
  // The error status fails as a request and "<html>" fails as JSON. The others are valid JSON that
  // release_from_reply() refuses: a page missing or not https, a tag that is empty after trimming,
  // and a list where a table is needed.
  const Case failures[] = {
      {"an error status", 404, R"({"message": "Not Found"})"},
      {"not JSON", 200, "<html>"},
      {"no release page", 200, R"({"tag_name": "v2.0.1"})"},
      {"a page that is not https", 200, R"({"tag_name": "v2.0.1", "html_url": "http://code.example/r"})"},
      {"no tag", 200, R"({"tag_name": " ", "html_url": "https://code.example/r"})"},
      {"a list", 200, "[]"},
  };
  for (const Case& c : failures) {
    server.status = c.status;
    server.reply = c.reply;
    EXPECT_EQ(latest_release(recorded.check), std::nullopt) << c.name;
  }
}

TEST(ReleaseCheckRequest, NoRequestWhenTheCheckIsOffOrTheAddressIsPlainHttp) {
  ReleaseServer server;
  // Version 9.0 is newer than the installed 1.9, so a check that got as far as the reply would
  // show a dialog.
  server.reply = release_reply("v9.0", "");
  RecordedCheck off(server.url());
  // Only "direct" turns the check on, so this word stops it before an address is even built.
  off.check.channel = "linux";
  check_for_updates(off.check);
  RecordedCheck windows(server.url());
  // The channel is still "direct" here; the platform alone turns the check off.
  windows.check.platform_name = "win32";
  check_for_updates(windows.check);
  RecordedCheck plain(server.url());
  // This check is on, but release_request_url() refuses the scheme, so no connection is tried.
  plain.check.api_url = "http://127.0.0.1:1";
  check_for_updates(plain.check);
  EXPECT_THAT(server.requests(), ElementsAre());
  EXPECT_THAT(off.dialogs, ElementsAre());
  EXPECT_THAT(windows.dialogs, ElementsAre());
  EXPECT_THAT(plain.dialogs, ElementsAre());
}

// --- The whole check ------------------------------------------------------------------------

TEST(ReleaseCheckDialogs, OnlyANewerReleaseIsOffered) {
  struct Case {
    const char* installed;
    const char* latest;
    bool offered;
  };
  // Newer by number, equal after padding, and older: only the first may lead to a dialog.
  const Case cases[] = {{"1.9", "v1.10", true}, {"2.0", "v2.0.0", false}, {"2.1", "v2.0.9", false}};
  for (const Case& c : cases) {
    ReleaseServer server;
    // The release has no usable asset, which does not matter here: the offer depends on the
    // version alone, and "Later" ends the check before an asset is needed.
    server.reply = release_reply(c.latest, "");
    RecordedCheck recorded(server.url());
    recorded.check.app_version = c.installed;
    // Without this answer the default button "Download" would be pressed and a second dialog would
    // follow.
    recorded.answers = {"Later"};
    check_for_updates(recorded.check);
    if (!c.offered) {
      EXPECT_THAT(recorded.dialogs, ElementsAre()) << c.latest;
      continue;
    }
    EXPECT_THAT(recorded.dialogs,
                ElementsAre("Talvesh update available\nA newer Talvesh installer is available.\n\nInstalled version: "
                            "1.9\nLatest version: 1.10\n\nDownload the installer now?\n[Later|Download] Download"));
    EXPECT_THAT(recorded.downloaded_files(), ElementsAre()) << "Later downloads nothing";
    EXPECT_THAT(recorded.opened, ElementsAre());
  }
}

TEST(ReleaseCheckDialogs, AVerifiedDownloadIsANewFileAndOpens) {
  ReleaseServer server;
  server.reply = release_reply("v2.0", server.url("/dl/installer.pkg"));
  RecordedCheck recorded(server.url());
  stdfs::create_directories(recorded.check.downloads_dir);
  // Takes the name the installer would get, so the download has to move on to " (2)" and leave
  // this file as it is.
  testing::write_bytes(recorded.check.downloads_dir / "Talvesh Installer 2.0.pkg", "the user's own file");
  check_for_updates(recorded.check);  // unanswered dialogs take their default buttons

  EXPECT_THAT(recorded.titles(), ElementsAre("Talvesh update available", "Talvesh update downloaded"));
  const stdfs::path installer = recorded.check.downloads_dir / "Talvesh Installer 2.0 (2).pkg";
  EXPECT_THAT(recorded.dialogs[1], HasSubstr("The updated installer has been downloaded and will open now.\n\n" +
                                             installer.string() + "\n[OK] OK"));
  // The verification ran once and saw exactly the bytes the server sent.
  EXPECT_THAT(recorded.verified, ElementsAre("installer bytes"));
  EXPECT_THAT(recorded.opened, ElementsAre("file Talvesh Installer 2.0 (2).pkg"));
  // The blank before "(2)" sorts ahead of the dot, so the numbered file comes first. The full list
  // also shows that the hidden download name is gone.
  EXPECT_THAT(recorded.downloaded_files(), ElementsAre("Talvesh Installer 2.0 (2).pkg", "Talvesh Installer 2.0.pkg"));
  EXPECT_EQ(fs::read_file(recorded.check.downloads_dir / "Talvesh Installer 2.0.pkg"), "the user's own file");
  EXPECT_EQ(fs::read_file(installer), "installer bytes");
}

TEST(ReleaseCheckDialogs, WhatCannotBeVerifiedIsNeverOpenedAndThePageIsOffered) {
  struct Case {
    const char* name;
    // Changes the server and the check after they are built and before the check runs, so each row
    // states only what makes it fail.
    std::function<void(ReleaseServer&, RecordedCheck&)> arrange;
    const char* details;
    bool downloaded;
  };
  const Case cases[] = {
      {"a failed signature check",
       [](ReleaseServer& server, RecordedCheck& recorded) {
         server.reply = release_reply("v2.0", server.url("/dl/installer.pkg"));
         // A verdict that is not empty counts as a failed signature, and its text has to reach the
         // dialog unchanged.
         recorded.verdict = "The installer's signature check failed: no signature";
       },
       "The installer's signature check failed: no signature", true},
      {"Linux, which cannot verify an installer",
       [](ReleaseServer& server, RecordedCheck& recorded) {
         server.reply = release_reply("v2.0", server.url("/dl/installer.pkg"));
         recorded.check.platform_name = "linux";
         // Leaves the callback empty, as release_check_from_settings() does on a platform other
         // than macOS and Windows. The asset is usable here, so only the missing verification
         // stops the download.
         recorded.check.verify_installer = nullptr;
       },
       "This platform cannot verify the installer's signature, so it was not downloaded.", false},
      {"no asset for the platform",
       [](ReleaseServer& server, RecordedCheck&) { server.reply = release_reply("v2.0", ""); },
       "The release does not include an installer asset for this platform.", false},
      {"an asset address that is plain http",
       [](ReleaseServer& server, RecordedCheck&) {
         // latest_release() accepts this release because only its page must be https;
         // download_update() is what refuses the asset's address.
         server.reply = release_reply("v2.0", "http://127.0.0.1:1/installer.pkg");
       },
       "The installer address is not an https address.", false},
  };
  for (const Case& c : cases) {
    ReleaseServer server;
    RecordedCheck recorded(server.url());
    c.arrange(server, recorded);
    check_for_updates(recorded.check);
    // With no answers set, the default buttons "Download" and "Open" are pressed, so each row goes
    // from the offer through the failure to the release page.
    EXPECT_THAT(recorded.titles(), ElementsAre("Talvesh update available", "Talvesh update failed")) << c.name;
    // Ends the test here when a dialog is missing, since the next check reads dialogs[1].
    ASSERT_EQ(recorded.dialogs.size(), 2u) << c.name;
    EXPECT_EQ(recorded.dialogs[1], std::string("Talvesh update failed\nThe installer could not be downloaded "
                                               "automatically.\n\nDetails: ") +
                                       c.details + "\n\nOpen the GitHub release page instead?\n[Later|Open] Open")
        << c.name;
    EXPECT_THAT(recorded.opened, ElementsAre("url https://code.example/talvesh/releases/v2.0")) << c.name;
    // The list includes hidden names, so a download left behind after the failed signature would
    // show.
    EXPECT_THAT(recorded.downloaded_files(), ElementsAre()) << c.name << ": nothing is left in Downloads";
    // Only the first row gets as far as a file to verify; the others are refused before a download
    // starts.
    EXPECT_EQ(recorded.verified.size(), c.downloaded ? 1u : 0u) << c.name;
  }
}

// --- The built worker -------------------------------------------------------------------------

// A loopback port that accepts connections, counts them and closes them at once.
class CountingListener {
 public:
  // The address leaves the port at 0, so the system picks a free one, and getsockname() then fills
  // in which. The socket is listening before the thread starts, so a client can connect as soon as
  // the constructor returns.
  CountingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stopping_) {
        // Waiting at most 50 milliseconds at a time lets the thread notice stopping_; a plain
        // accept() would block for as long as no client came.
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) continue;
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) continue;
        // Counted before the hang-up, so a client that fails because of the closed connection is
        // already in the count when its test reads it.
        ++connections_;
        ::close(client);
      }
    });
  }
  ~CountingListener() {
    // The thread has to end before the descriptor is closed, or it would go on polling a number
    // that may already belong to another file.
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Both values are shared between the test and the listening thread without a lock, so they are
  // atomic.
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A control check first connects to the listener, which proves that a request would be noticed.
// The worker then runs with the same address, and the count must not move.
TEST(ReleaseCheckInTheBatch, TheLinuxBundleNeverAsksTheNetwork) {
  CountingListener listener;
  const std::string address = "https://127.0.0.1:" + std::to_string(listener.port());

  // The same address is what a check that is on would ask. The listener hangs
  // up during the handshake, and the TLS layer writes to the closed socket.
  ::signal(SIGPIPE, SIG_IGN);
  RecordedCheck control(address);
  // The connection closes during the handshake, so the request fails and no release comes back.
  EXPECT_EQ(latest_release(control.check), std::nullopt);
  EXPECT_EQ(listener.connections(), 1) << "the check that is on asks the address";

  const stdfs::path worker_path = MARLOX_CLI_PATH;
  // Confirms that the built bundle carries the word "linux", which distribution_channel() does not
  // know and turns into "disabled".
  EXPECT_EQ(text::strip(fs::read_file(worker_path.parent_path().parent_path() / "Resources" /
                                      "distribution-channel.txt")),
            "linux");
  // The settings switch the update check on and point it at the listener, so the bundle's channel
  // is what has to keep it quiet.
  testing::WorkerProgram worker(worker_path,
                                "[renamer]\nhealth_check = false\nupdate_check = true\n\n"
                                "[output]\ninclude_name = false\ninclude_type = false\n\n"
                                "[updates]\napi_url = \"" + address + "\"\n");
  testing::make_text_pdf(worker / "a.pdf", {{"RATES NOTICE", "Notice date: 02/04/2024"}});
  const process::RunResult run = worker.run({"a.pdf"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The renamed file shows that the batch did its work, so the missing request is not explained by
  // a worker that stopped early.
  EXPECT_THAT(worker.files(), ElementsAre("02-04-24.pdf"));
  // The one connection is the control's from above; a request by the worker would make it two.
  EXPECT_EQ(listener.connections(), 1) << "the batch made a request";
}

}  // namespace
}  // namespace velmar::update_check
