// The release check before an automatic batch: an installation delivered
// neither by a store nor by the main application's own update service asks
// the public code host for its latest release, offers a newer one, downloads
// the installer into Downloads as a new file, and opens it only after the
// platform has verified its signature; otherwise it offers the release page.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmar/foundation/platform_io.h"
#include "velmar/support/value.h"

namespace velmar {

namespace stdfs = std::filesystem;

// Its own namespace: the model catalogue has a version_tuple of its own.
namespace update_check {

inline constexpr std::string_view LEGACY_DIRECT_CHANNEL = "direct";
inline constexpr std::string_view MAC_DIRECT_CHANNEL = "mac-direct";
inline constexpr std::string_view MAC_APP_STORE_CHANNEL = "mac-app-store";
inline constexpr std::string_view WINDOWS_STORE_CHANNEL = "windows-store";
// Installations that their own update service keeps current.
inline constexpr std::array<std::string_view, 3> NATIVE_UPDATE_CHANNELS = {MAC_DIRECT_CHANNEL, MAC_APP_STORE_CHANNEL,
                                                                          WINDOWS_STORE_CHANNEL};
inline constexpr std::string_view DISABLED_CHANNEL = "disabled";
inline constexpr std::string_view DISTRIBUTION_CHANNEL_FILE = "distribution-channel.txt";
inline constexpr double RELEASE_REQUEST_TIMEOUT_SECONDS = 4;
inline constexpr double INSTALLER_DOWNLOAD_TIMEOUT_SECONDS = 20;

struct UpdateInfo {
  std::string latest_version;  // the tag without a leading "v" or "V"
  std::string release_url;     // the release's web page (https)
  std::string package_url;     // the chosen installer asset; empty when none fits
};

// The trimmed text of the channel file; "direct" when it cannot be read, a
// known channel as it is, "disabled" for anything else.
std::string distribution_channel(const stdfs::path& channel_path);
std::string distribution_channel();  // the file in the resource folder

// The channel, trimmed and lower-cased, is "direct".
bool allows_github_installer(std::string_view channel);
// Not on Windows, and only for the "direct" channel.
bool github_update_checks_enabled(std::string_view platform_name, std::string_view channel);
bool github_update_checks_enabled();  // this platform and installation

// Installer suffixes in order of preference.
std::vector<std::string> installer_extensions(std::string_view platform_name = current_platform_name());
// The download address of the installer asset that fits the platform and
// machine ("arm64", "x86_64"...); empty when none does.
std::string package_asset_url(const List& assets, std::string_view machine,
                              std::string_view platform_name = current_platform_name());

// Only letters, digits, ".", "+" and "-": a tag that may become part of a file name.
bool safe_release_tag(std::string_view tag);
// downloads_dir/"Talvesh Installer {version}{suffix}", the suffix taken from
// the asset address when it is an installer kind of the platform; characters
// a tag may not hold are left out of the name.
stdfs::path versioned_installer_path(std::string_view version, const stdfs::path& downloads_dir,
                                     std::string_view platform_name = current_platform_name(),
                                     std::string_view package_url = "");

// Every run of decimal digits as a whole number; {0} when there is none.
std::vector<uint64_t> version_tuple(std::string_view version);
// `latest` is greater element by element once both are padded with zeros.
bool newer_version_available(std::string_view current, std::string_view latest);

// {api_url}/repos/{repo}/releases/latest; none unless the address is https
// and the repository is one "owner/name" pair of plain characters.
std::optional<std::string> release_request_url(std::string_view api_url, std::string_view repo);
// The release in the code host's answer; none without a safe tag or an https page.
std::optional<UpdateInfo> release_from_reply(const Value& reply, std::string_view machine,
                                             std::string_view platform_name = current_platform_name());

using ShowDialog = std::function<std::string(const std::string& title, const std::string& message,
                                             const std::vector<std::string>& buttons,
                                             const std::string& default_button)>;

// Everything one check needs; release_check_from_settings() fills it for this process.
struct ReleaseCheck {
  std::string channel;
  std::string platform_name;
  std::string machine;
  std::string app_version;
  std::string api_url;  // the code host's release interface
  std::string repo;     // owner/name
  stdfs::path downloads_dir;
  ShowDialog show_dialog;
  std::function<void(const std::string& url)> open_url;
  std::function<void(const stdfs::path& path)> open_file;
  // "" when the installer's signature passes, else what failed. None on a
  // platform that cannot verify one, so nothing downloaded is ever opened there.
  std::function<std::string(const stdfs::path& installer)> verify_installer;
};
ReleaseCheck release_check_from_settings();

// None when the check is off, or the request fails, times out or answers nothing usable.
std::optional<UpdateInfo> latest_release(const ReleaseCheck& check);

struct DownloadResult {
  std::optional<stdfs::path> installer;  // verified
  std::string error;
};
// Downloads into a new file (never replacing one) and verifies it; a file
// that fails verification is removed.
DownloadResult download_update(const UpdateInfo& update, const ReleaseCheck& check);

// The whole check with its dialogs; quiet on every failure.
void check_for_updates(const ReleaseCheck& check);
void check_for_updates();

// The operating system's signature assessment (macOS, Windows); "" when it passes.
std::string verify_installer_signature(const stdfs::path& installer, std::string_view platform_name);
// Opens a downloaded installer with the default handler on macOS and Windows;
// nothing elsewhere. (Web pages open through applescript::open_url.)
void open_file(const stdfs::path& path, std::string_view platform_name = current_platform_name());

}  // namespace update_check
}  // namespace velmar
