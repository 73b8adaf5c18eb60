/*
 * Offers a newer release to an installation on the "direct" channel and carries it through to an
 * opened installer. release_check_from_settings() collects the facts and callbacks into a
 * ReleaseCheck, and check_for_updates() takes that through latest_release(), the version
 * comparison, the dialogs and download_update(). The rules for channels, assets, tags and versions
 * are functions of their arguments, so they can be tried without a network or a user. The order
 * matters in the download: an installer is written under a hidden name, verified, and only then
 * given its real name and opened. Failures travel as an empty optional or as a text for the user,
 * and check_for_updates() stops the standard exceptions that remain.
 */
#include "velmar/batch/update_check.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "velmar/batch/applescript.h"
#include "velmar/batch/workflow.h"
#include "velmar/foundation/config.h"
#include "velmar/support/fs.h"
#include "velmar/support/http_client.h"
#include "velmar/support/json.h"
#include "velmar/support/process.h"
#include "velmar/support/text.h"

namespace velmar::update_check {

namespace {

// These four texts are download_update()'s refusals; check_for_updates() shows them after
// "Details: " in its failure dialog.
constexpr std::string_view NATIVE_SERVICE_TEXT = "Updates for this installation are managed by its native update service.";
constexpr std::string_view NO_ASSET_TEXT = "The release does not include an installer asset for this platform.";
constexpr std::string_view NOT_HTTPS_TEXT = "The installer address is not an https address.";
constexpr std::string_view NO_VERIFICATION_TEXT =
    "This platform cannot verify the installer's signature, so it was not downloaded.";
// Downloads keep their installer name; a taken name gets " (2)", " (3)"... up to this.
constexpr int MAX_INSTALLER_NAME_TRIES = 100;

// Markers are compared with names that package_asset_url() has already lower-cased, so an entry
// with a capital letter would match nothing.
const std::vector<std::string> APPLE_SILICON_MARKERS = {"arm64", "apple silicon", "apple-silicon"};
const std::vector<std::string> INTEL_MARKERS = {"x86_64", "x86-64", "x64", "amd64", "intel"};
const std::vector<std::string> INSTALLER_NAME_PARTS = {"talvesh installer", "marlox installer"};

// An address that cannot be parsed counts as not https, so callers refuse it in the same way as a
// plain http one.
bool is_https(std::string_view url) {
  try {
    return http::parse_url(url).scheme == "https";
  } catch (const http::Error&) {
    return false;
  }
}

bool contains_any(std::string_view text, const std::vector<std::string>& parts) {
  return std::any_of(parts.begin(), parts.end(), [&](const std::string& part) { return text::contains(text, part); });
}

// A member's text: strings as they are, other non-empty values in their text form.
std::string member_text(const Table& values, std::string_view key) {
  const Value& value = values.get(key);
  if (value.is_string()) return value.as_string();
  // A value that is not truthy becomes empty text, which callers treat as missing: an asset
  // without an address is dropped, a release without a tag is refused.
  return value.truthy() ? value.text_form() : "";
}

// Whole file names in lower case: ".pkg" gives "talvesh installer.pkg", "marlox installer.pkg" and
// the combined package. The combined name holds markers of both architectures and has hyphens
// where INSTALLER_NAME_PARTS has blanks, so only this exact match puts it ahead of the others.
std::vector<std::string> preferred_asset_names(std::string_view extension) {
  std::vector<std::string> names;
  for (const std::string& part : INSTALLER_NAME_PARTS) names.push_back(part + std::string(extension));
  if (extension == ".pkg") names.emplace_back("talvesh-installer-apple-silicon-intel.pkg");
  if (extension == ".exe") {
    names.emplace_back("talvesh-windows-setup.exe");
    names.emplace_back("marlox-windows-setup.exe");
  }
  return names;
}

// Slashes, backslashes and blanks are excluded, so text made of these characters cannot add a
// folder to a path. Dots are allowed because versions need them.
bool is_safe_tag_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '+' ||
         c == '-';
}

bool is_plain_repo_part(std::string_view part) {
  // "." and ".." consist of permitted characters but would change the path of the request, so they
  // are refused by name. The empty test is needed because all_of is true for an empty range.
  if (part.empty() || part == "." || part == "..") return false;
  return std::all_of(part.begin(), part.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::string running_machine() {
  // When uname fails the machine is "", which package_asset_url() handles like an Intel one.
  struct utsname names {};
  return ::uname(&names) == 0 ? std::string(names.machine) : "";
}

// Starts a program for the user and forgets it: output discarded, status not judged.
void start_detached(const std::vector<std::string>& argv) {
  try {
    process::RunOptions options;
    // The call waits for the program's result, so the limit bounds how long the batch is held up
    // by an opener.
    options.timeout_seconds = 30;
    process::run(argv, options);
  } catch (const std::exception&) {
  }
}

// The same name with " (n)" before its suffix.
stdfs::path numbered(const stdfs::path& path, int number) {
  // Number 1 is the plain name. The stem ends at the last dot, so "Talvesh Installer 2.0.pkg" with
  // 2 becomes "Talvesh Installer 2.0 (2).pkg" and the version stays whole.
  if (number <= 1) return path;
  return path.parent_path() /
         (path.stem().string() + " (" + std::to_string(number) + ")" + path.extension().string());
}

// Owns the descriptor of a file that did not exist before. Copying is disabled because two owners
// would close the same descriptor.
class NewFile {
 public:
  explicit NewFile(stdfs::path path) : path_(std::move(path)) {
    // O_CREAT with O_EXCL makes the open fail when the name is taken, even by a symbolic link, so
    // existing content is not overwritten. Mode 0600 lets only the user read or write the file.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) throw stdfs::filesystem_error("cannot create", path_, std::error_code(errno, std::generic_category()));
  }
  ~NewFile() { close(); }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  void write(std::string_view bytes) { fs::write_all(fd_, bytes, path_); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the descriptor makes a second close() do nothing, which the destructor relies on
    // after download_update() has closed the file itself.
    fd_ = -1;
  }

 private:
  stdfs::path path_;
  int fd_ = -1;
};

void remove_quietly(const stdfs::path& path) {
  // The error-code form is used because this also runs inside download_update()'s catch block,
  // where a throw would take the place of the error about to be returned.
  std::error_code ignored;
  stdfs::remove(path, ignored);
}

// Moves the verified download to its installer name, or the first free numbered one.
stdfs::path move_to_free_name(const stdfs::path& download, const stdfs::path& target) {
  // The loop ends only by returning or throwing. Trying the rename itself, rather than asking
  // first whether the name is free, leaves no gap in which another program could take it.
  for (int number = 1;; ++number) {
    try {
      rename_file_no_replace(download, numbered(target, number));
      return numbered(target, number);
    } catch (const stdfs::filesystem_error& error) {
      // Only a taken name leads to the next number; a full disk or a missing permission is passed
      // on at once. After "(100)" the last error goes to download_update(), which removes the
      // download.
      if (error.code() != std::errc::file_exists || number >= MAX_INSTALLER_NAME_TRIES) throw;
    }
  }
}

}  // namespace

// --- Channel ---------------------------------------------------------------------------

std::string distribution_channel(const stdfs::path& channel_path) {
  const std::optional<std::string> content = fs::try_read_file(channel_path);
  if (!content) return std::string(LEGACY_DIRECT_CHANNEL);
  // Blanks are trimmed but case is kept: " direct\n" reads as "direct", while "Direct" matches no
  // channel and ends as "disabled".
  const std::string channel = text::strip(*content);
  if (channel == LEGACY_DIRECT_CHANNEL) return channel;
  for (std::string_view known : NATIVE_UPDATE_CHANNELS) {
    if (channel == known) return channel;
  }
  return std::string(DISABLED_CHANNEL);
}

std::string distribution_channel() { return distribution_channel(settings().PROJECT_DIR / DISTRIBUTION_CHANNEL_FILE); }

bool allows_github_installer(std::string_view channel) {
  // distribution_channel() returns lower-case words only, so the trimming and lower-casing matter
  // for a channel put into a ReleaseCheck by other means.
  return text::lower(text::strip(channel)) == LEGACY_DIRECT_CHANNEL;
}

bool github_update_checks_enabled(std::string_view platform_name, std::string_view channel) {
  // check_for_updates(), latest_release() and download_update() each ask this again, so each keeps
  // to the channel rule when called by itself.
  return platform_name != "win32" && allows_github_installer(channel);
}

bool github_update_checks_enabled() {
  return github_update_checks_enabled(current_platform_name(), distribution_channel());
}

// --- Assets and names ----------------------------------------------------------------

std::vector<std::string> installer_extensions(std::string_view platform_name) {
  // The order is used twice: package_asset_url() tries preferred names in this order, and
  // versioned_installer_path() falls back to the first entry. Every platform other than "win32"
  // gets ".pkg", Linux included.
  if (platform_name == "win32") return {".exe", ".msixbundle", ".msix"};
  return {".pkg"};
}

// Chooses in three passes over the usable assets: an exact preferred name, then an installer name
// without any architecture marker, then a name with a marker of this machine. A later pass runs
// only when the earlier ones found nothing, and inside the last two the order of the release's
// list decides.
std::string package_asset_url(const List& assets, std::string_view machine, std::string_view platform_name) {
  const std::vector<std::string> extensions = installer_extensions(platform_name);
  struct Candidate {
    std::string name;
    std::string url;
  };
  std::vector<Candidate> candidates;
  for (const Value& asset : assets) {
    if (!asset.is_table()) continue;
    // Only the name is lower-cased for matching; the address keeps its case because paths on a
    // server may depend on it.
    std::string name = text::lower(text::strip(member_text(asset.as_table(), "name")));
    std::string url = text::strip(member_text(asset.as_table(), "browser_download_url"));
    const bool installer = std::any_of(extensions.begin(), extensions.end(),
                                       [&](const std::string& extension) { return text::ends_with(name, extension); });
    if (installer && !url.empty()) candidates.push_back({std::move(name), std::move(url)});
  }
  // Extensions form the outer loop, so on Windows a preferred ".exe" beats a preferred ".msix"
  // even when the release lists the ".msix" first.
  for (const std::string& extension : extensions) {
    const std::vector<std::string> preferred = preferred_asset_names(extension);
    for (const Candidate& candidate : candidates) {
      if (std::find(preferred.begin(), preferred.end(), candidate.name) != preferred.end()) return candidate.url;
    }
  }
  std::vector<std::string> all_markers = APPLE_SILICON_MARKERS;
  all_markers.insert(all_markers.end(), INTEL_MARKERS.begin(), INTEL_MARKERS.end());
  for (const Candidate& candidate : candidates) {
    // "talvesh installer 2.1.pkg" is taken here for any machine, while "talvesh installer x64.pkg"
    // has to wait for the marker pass.
    if (contains_any(candidate.name, INSTALLER_NAME_PARTS) && !contains_any(candidate.name, all_markers)) {
      return candidate.url;
    }
  }
  const std::string arch = text::lower(text::strip(machine));
  // " AArch64 " is trimmed and lower-cased to "aarch64" and counts as Apple silicon; any other
  // text, the empty one too, counts as Intel. The marker alone decides in this pass, so
  // "app-intel.pkg" qualifies without an installer name.
  const std::vector<std::string>& markers = arch == "arm64" || arch == "aarch64" ? APPLE_SILICON_MARKERS : INTEL_MARKERS;
  for (const Candidate& candidate : candidates) {
    if (contains_any(candidate.name, markers)) return candidate.url;
  }
  return "";
}

bool safe_release_tag(std::string_view tag) {
  // all_of is true for an empty tag, hence the separate test.
  return !tag.empty() && std::all_of(tag.begin(), tag.end(), is_safe_tag_character);
}

stdfs::path versioned_installer_path(std::string_view version, const stdfs::path& downloads_dir,
                                     std::string_view platform_name, std::string_view package_url) {
  const std::vector<std::string> extensions = installer_extensions(platform_name);
  // This fallback stays when the address cannot be parsed or ends in a suffix the platform does
  // not install, such as ".zip".
  std::string suffix = extensions.front();
  try {
    std::string target = http::parse_url(package_url).target;
    // The query goes first, or it would become part of the suffix: "/dl/Setup.MSIX?sig=1" is cut
    // to "/dl/Setup.MSIX" and gives ".msix". Without "?" or "#" the whole target remains.
    target = target.substr(0, target.find_first_of("?#"));
    const std::string extension = text::lower(stdfs::path(target).extension().string());
    if (std::find(extensions.begin(), extensions.end(), extension) != extensions.end()) suffix = extension;
  } catch (const http::Error&) {
  }
  std::string safe_version;
  // Filtering here keeps the result directly inside downloads_dir even for a version that skipped
  // safe_release_tag(): "../../x" becomes "....x".
  for (char c : version) {
    if (is_safe_tag_character(c)) safe_version.push_back(c);
  }
  return downloads_dir / ("Talvesh Installer " + safe_version + suffix);
}

// --- Versions ------------------------------------------------------------------------

std::vector<uint64_t> version_tuple(std::string_view version) {
  std::vector<uint64_t> numbers;
  bool in_digits = false;
  for (char c : version) {
    if (c >= '0' && c <= '9') {
      // The first digit after anything else opens a new number and later digits extend it, so
      // "v1.10.3-beta2" gives 1, 10, 3, 2.
      if (!in_digits) numbers.push_back(0);
      in_digits = true;
      uint64_t& number = numbers.back();
      // The limit is tested before multiplying. 1844674407370955161 followed by 5 is exactly
      // UINT64_MAX and is still computed; followed by 6 it would overflow, so the number is set to
      // UINT64_MAX and stays there for the rest of the run.
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      // An absurdly long run stays at the largest number rather than wrapping round.
      number = number > (UINT64_MAX - digit) / 10 ? UINT64_MAX : number * 10 + digit;
    } else {
      in_digits = false;
    }
  }
  if (numbers.empty()) numbers.push_back(0);
  return numbers;
}

bool newer_version_available(std::string_view current, std::string_view latest) {
  std::vector<uint64_t> installed = version_tuple(current);
  std::vector<uint64_t> available = version_tuple(latest);
  // Without equal lengths {2, 0} would compare as less than {2, 0, 0}, and an installed 2.0 would
  // be offered 2.0.0 as an update.
  const size_t length = std::max(installed.size(), available.size());
  installed.resize(length, 0);
  available.resize(length, 0);
  return available > installed;
}

// --- The release ---------------------------------------------------------------------

std::optional<std::string> release_request_url(std::string_view api_url, std::string_view repo) {
  if (!is_https(api_url)) return std::nullopt;
  const std::vector<std::string> parts = text::split(text::strip(repo), "/");
  // The size is tested first, so parts[0] and parts[1] exist when they are read.
  // "owner/name/extra" splits into three parts and is refused.
  if (parts.size() != 2 || !is_plain_repo_part(parts[0]) || !is_plain_repo_part(parts[1])) return std::nullopt;
  return http::with_path(api_url, "/repos/" + parts[0] + "/" + parts[1] + "/releases/latest");
}

std::optional<UpdateInfo> release_from_reply(const Value& reply, std::string_view machine,
                                             std::string_view platform_name) {
  if (!reply.is_table()) return std::nullopt;
  const Table& release = reply.as_table();
  const std::string tag = text::strip(member_text(release, "tag_name"));
  const std::string page = text::strip(member_text(release, "html_url"));
  // The tag becomes part of a file name and the page may be opened for the user, so both must pass
  // here. A missing installer asset is no reason to refuse: package_url stays empty, and the page
  // can still be offered.
  if (tag.empty() || page.empty() || !safe_release_tag(tag) || !is_https(page)) return std::nullopt;
  UpdateInfo update;
  // The test above ensures that tag[0] exists. One letter is removed, so "V2.0.1" becomes "2.0.1".
  update.latest_version = tag[0] == 'v' || tag[0] == 'V' ? tag.substr(1) : tag;
  update.release_url = page;
  const Value& assets = release.get("assets");
  update.package_url = package_asset_url(assets.is_list() ? assets.as_list() : List{}, machine, platform_name);
  return update;
}

ReleaseCheck release_check_from_settings() {
  const WorkerSettings& s = settings();
  ReleaseCheck check;
  check.channel = distribution_channel();
  check.platform_name = std::string(current_platform_name());
  check.machine = running_machine();
  check.app_version = s.APP_VERSION;
  check.api_url = s.RELEASE_API_URL;
  check.repo = s.GITHUB_REPO;
  check.downloads_dir = fs::home_dir() / "Downloads";
  // pipeline_stages() is asked when a dialog is shown, not when the check is built, so the stages
  // in force at that moment are used.
  check.show_dialog = [](const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
                         const std::string& default_button) {
    return pipeline_stages().show_dialog(title, message, buttons, default_button);
  };
  check.open_url = [](const std::string& url) { applescript::open_url(url); };
  check.open_file = [](const stdfs::path& path) { open_file(path); };
  if (check.platform_name == "darwin" || check.platform_name == "win32") {
    // The callback holds its own copy of the platform name, since it outlives this function's
    // local variables. On other platforms it stays empty, which download_update() takes as a
    // refusal.
    check.verify_installer = [platform = check.platform_name](const stdfs::path& installer) {
      return verify_installer_signature(installer, platform);
    };
  }
  return check;
}

std::optional<UpdateInfo> latest_release(const ReleaseCheck& check) {
  if (!github_update_checks_enabled(check.platform_name, check.channel)) return std::nullopt;
  const std::optional<std::string> url = release_request_url(check.api_url, check.repo);
  if (!url) return std::nullopt;
  http::RequestOptions options;
  options.headers = {{"Accept", "application/vnd.github+json"}};
  options.connect_timeout_seconds = RELEASE_REQUEST_TIMEOUT_SECONDS;
  options.read_timeout_seconds = RELEASE_REQUEST_TIMEOUT_SECONDS;
  // A failed request and a reply that is not JSON both end as no release. Other exceptions pass to
  // the caller; check_for_updates() catches the standard ones.
  try {
    return release_from_reply(json::parse(http::get(*url, options).body), check.machine, check.platform_name);
  } catch (const http::Error&) {
  } catch (const json::ParseError&) {
  }
  return std::nullopt;
}

// The refusals come before anything is created, so a refused update leaves the downloads folder as
// it was.
DownloadResult download_update(const UpdateInfo& update, const ReleaseCheck& check) {
  if (!github_update_checks_enabled(check.platform_name, check.channel)) return {std::nullopt, std::string(NATIVE_SERVICE_TEXT)};
  if (update.package_url.empty()) return {std::nullopt, std::string(NO_ASSET_TEXT)};
  if (!is_https(update.package_url)) return {std::nullopt, std::string(NOT_HTTPS_TEXT)};
  if (!check.verify_installer) return {std::nullopt, std::string(NO_VERIFICATION_TEXT)};

  const stdfs::path target =
      versioned_installer_path(update.latest_version, check.downloads_dir, check.platform_name, update.package_url);
  // Downloaded under a hidden name that keeps the suffix the verification looks at.
  const stdfs::path download =
      check.downloads_dir / ("." + target.stem().string() + "." + fs::random_hex(12) + target.extension().string());
  try {
    stdfs::create_directories(check.downloads_dir);
    {
      // The inner block and the explicit close() end the writing before the verification opens the
      // file by its path.
      NewFile file(download);
      http::RequestOptions options;
      options.connect_timeout_seconds = INSTALLER_DOWNLOAD_TIMEOUT_SECONDS;
      options.read_timeout_seconds = INSTALLER_DOWNLOAD_TIMEOUT_SECONDS;
      http::download(
          update.package_url,
          [&file](std::string_view chunk) {
            file.write(chunk);
            return true;
          },
          options);
      file.close();
    }
    // Verification comes before the rename, so a file appears under the installer's name only
    // after its signature has passed.
    const std::string failed_check = check.verify_installer(download);
    if (!failed_check.empty()) {
      remove_quietly(download);
      return {std::nullopt, failed_check};
    }
    return {move_to_free_name(download, target), ""};
  } catch (const std::exception& error) {
    // Every failure in the block ends here, a failed rename included, so a partial or unplaced
    // download does not stay behind.
    remove_quietly(download);
    return {std::nullopt, error.what()};
  }
}

void check_for_updates(const ReleaseCheck& check) {
  try {
    if (!github_update_checks_enabled(check.platform_name, check.channel)) return;
    const std::optional<UpdateInfo> update = latest_release(check);
    if (!update || !newer_version_available(check.app_version, update->latest_version)) return;
    const std::string answer = check.show_dialog(
        "Talvesh update available",
        "A newer Talvesh installer is available.\n\nInstalled version: " + check.app_version +
            "\nLatest version: " + update->latest_version + "\n\nDownload the installer now?",
        {"Later", "Download"}, "Download");
    // Any answer other than the exact button text counts as a no.
    if (answer != "Download") return;
    const DownloadResult downloaded = download_update(*update, check);
    if (downloaded.installer) {
      // The answer is ignored: the installer opens once this dialog returns.
      check.show_dialog("Talvesh update downloaded",
                        "The updated installer has been downloaded and will open now.\n\n" +
                            downloaded.installer->string(),
                        {"OK"}, "OK");
      check.open_file(*downloaded.installer);
      return;
    }
    const std::string again = check.show_dialog(
        "Talvesh update failed",
        "The installer could not be downloaded automatically.\n\nDetails: " + downloaded.error +
            "\n\nOpen the GitHub release page instead?",
        {"Later", "Open"}, "Open");
    if (again == "Open") check.open_url(update->release_url);
  } catch (const std::exception&) {
    // The batch goes on whatever happens here.
  }
}

void check_for_updates() { check_for_updates(release_check_from_settings()); }

// --- Platform ----------------------------------------------------------------------------

std::string verify_installer_signature(const stdfs::path& installer, std::string_view platform_name) {
  std::vector<std::vector<std::string>> checks;
  if (platform_name == "darwin") {
    // Both commands must succeed: pkgutil examines the package's signature, and spctl asks whether
    // the system's policy would allow the installation.
    checks = {{"/usr/sbin/pkgutil", "--check-signature", installer.string()},
              {"/usr/sbin/spctl", "--assess", "--type", "install", installer.string()}};
  } else if (platform_name == "win32") {
    // In a single-quoted PowerShell string only the quote is special and is written twice, so
    // "it's.pkg" becomes 'it''s.pkg'. -LiteralPath then keeps brackets in the path from acting as
    // wildcards.
    const std::string literal = "'" + text::replace_all(installer.string(), "'", "''") + "'";
    checks = {{"powershell", "-NoProfile", "-NonInteractive", "-Command",
               "$s = Get-AuthenticodeSignature -LiteralPath " + literal +
                   "; if ($s.Status -ne 'Valid') { Write-Output $s.StatusMessage; exit 1 }"}};
  } else {
    // Any text means failure to the caller, so a platform without a check is refused rather than
    // passed.
    return "This platform has no check of an installer's signature.";
  }
  for (const std::vector<std::string>& argv : checks) {
    try {
      process::RunOptions options;
      options.timeout_seconds = 60;
      const process::RunResult result = process::run(argv, options);
      if (result.exit_code != 0) {
        // The PowerShell command writes its reason to standard output, so that is used when the
        // error output is empty.
        const std::string detail = text::strip(result.err.empty() ? result.out : result.err);
        return "The installer's signature check failed" + (detail.empty() ? std::string(".") : ": " + detail);
      }
    } catch (const std::exception& error) {
      // A tool that cannot be run counts as a failed check, just as a bad signature does.
      return std::string("The installer's signature could not be checked: ") + error.what();
    }
  }
  return "";
}

void open_file(const stdfs::path& path, std::string_view platform_name) {
  if (platform_name == "darwin") start_detached({"/usr/bin/open", path.string()});
  if (platform_name == "win32") start_detached({"rundll32", "url.dll,FileProtocolHandler", path.string()});
}

}  // namespace velmar::update_check
