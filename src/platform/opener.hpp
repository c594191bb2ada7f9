// Opening addresses with the user's default programs (browser, mail, phone).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vantrel::platform {

// The addresses pages may ask to open: "mailto:*", "tel:*", "http://*", "https://*".
bool opener_scope_allows(std::string_view url);

inline constexpr char kOutsideOpenerScope[] = "Vantrel only opens web, mail and phone addresses.";

class Opener {
 public:
  virtual ~Opener() = default;
  // Hands the address to the desktop's default handler, never to a shell.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
  // Starts an installed program by its desktop-entry id ("org.gnome.Settings.desktop").
  virtual std::expected<void, std::string> launch_app(std::string_view desktop_id) = 0;
};

// The desktop's handlers through GIO.
Opener& system_opener();

}  // namespace vantrel::platform
