// Opening addresses with the user's default programs (browser, mail, phone).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel::platform {

// The addresses pages may ask to open: "mailto:*", "tel:*", "http://*", "https://*".
bool opener_scope_allows(std::string_view url);

inline constexpr char kOutsideOpenerScope[] = "Vantrel only opens web, mail and phone addresses.";
inline constexpr char kRevealNeedsFullPath[] = "Vantrel can show a file only by its full path.";
inline constexpr char kNothingToReveal[] = "That file or folder isn't there any more.";

class Opener {
 public:
  virtual ~Opener() = default;
  // Hands the address to the desktop's default handler, never to a shell.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
  // Starts an installed program by its desktop-entry id ("org.gnome.Settings.desktop").
  virtual std::expected<void, std::string> launch_app(std::string_view desktop_id) = 0;
  // Shows the item selected in the desktop's file manager, or else opens the
  // folder that holds it; never opens the item itself. `path` is absolute and
  // exists. Answers before the file manager does; a failure after is printed.
  virtual std::expected<void, std::string> reveal_item(const std::filesystem::path& path) = 0;
};

// The desktop's handlers through GIO.
Opener& system_opener();

}  // namespace vantrel::platform
