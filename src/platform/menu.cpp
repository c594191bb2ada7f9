/*
 * Builds menu records and turns written shortcuts into GTK's accelerator form. Each factory starts
 * from a default MenuItem and sets only the fields its kind uses, and standard_menu nests their
 * results into submenus. parse_accelerator stands apart: the factories store an accelerator
 * exactly as given, so a text such as "CmdOrCtrl+Q" has to be converted before it is passed to
 * them.
 */
#include "platform/menu.hpp"

#include <array>
#include <cctype>

#include "base/text.hpp"

namespace vantrel::platform {

MenuItem MenuItem::text(std::string id, std::string label, std::string accelerator) {
  MenuItem item;
  item.id = std::move(id);
  item.label = std::move(label);
  item.accelerator = std::move(accelerator);
  return item;
}

MenuItem MenuItem::separator() {
  MenuItem item;
  item.kind = Kind::separator;
  return item;
}

MenuItem MenuItem::submenu(std::string label, std::vector<MenuItem> items) {
  MenuItem item;
  item.kind = Kind::submenu;
  item.label = std::move(label);
  item.items = std::move(items);
  return item;
}

MenuItem MenuItem::standard_item(StandardItem which, std::string label, std::string accelerator) {
  MenuItem item;
  item.kind = Kind::standard;
  item.standard = which;
  item.label = std::move(label);
  item.accelerator = std::move(accelerator);
  return item;
}

// Cuts the text at each "+": every token before the last must be a modifier, and the last one is
// the key. "Ctrl+Shift+F5" gathers "<Control>", then "<Shift>", then "F5". An empty text, a lone
// modifier and "Ctrl++" all give none; the plus key has to be written "plus".
std::optional<std::string> parse_accelerator(std::string_view text) {
  struct Name {
    std::string_view written, gtk;
  };
  // The written forms must be lower case, because tokens are lowered before they are compared.
  static constexpr std::array kModifiers = {
      Name{"cmdorctrl", "<Primary>"}, Name{"commandorcontrol", "<Primary>"}, Name{"ctrl", "<Control>"},
      Name{"control", "<Control>"},   Name{"cmd", "<Super>"},               Name{"command", "<Super>"},
      Name{"super", "<Super>"},       Name{"shift", "<Shift>"},             Name{"alt", "<Alt>"},
      Name{"option", "<Alt>"},
  };
  static constexpr std::array kKeys = {
      Name{"space", "space"},   Name{"tab", "Tab"},         Name{"enter", "Return"},       Name{"return", "Return"},
      Name{"escape", "Escape"}, Name{"esc", "Escape"},      Name{"backspace", "BackSpace"}, Name{"delete", "Delete"},
      Name{"home", "Home"},     Name{"end", "End"},         Name{"pageup", "Page_Up"},     Name{"pagedown", "Page_Down"},
      Name{"up", "Up"},         Name{"down", "Down"},       Name{"left", "Left"},          Name{"right", "Right"},
      Name{"plus", "plus"},     Name{"minus", "minus"},     Name{"comma", "comma"},        Name{"period", "period"},
  };
  std::string out;
  std::string_view rest = text;
  for (;;) {
    auto plus = rest.find('+');
    // Without a further "+", `plus` is npos and the token is all that remains.
    std::string token = ascii_lower(rest.substr(0, plus));
    if (plus == std::string_view::npos) {
      // The key.
      if (token.size() == 1 && std::isalnum(static_cast<unsigned char>(token[0]))) return out + token;
      for (const auto& key : kKeys) {
        if (token == key.written) return out + std::string(key.gtk);
      }
      // A bare "f" has already been returned as a letter. At most two digits follow here, so n
      // can't overflow: "f12" gives 1, then 12, while "f25" and "f05" end as none.
      if (token.size() >= 2 && token.size() <= 3 && token[0] == 'f') {
        int n = 0;
        for (char c : token.substr(1)) {
          if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
          n = n * 10 + (c - '0');
        }
        if (n >= 1 && n <= 24 && token[1] != '0') return out + "F" + std::to_string(n);
      }
      return std::nullopt;
    }
    const Name* modifier = nullptr;
    for (const auto& m : kModifiers) {
      if (token == m.written) modifier = &m;
    }
    if (!modifier) return std::nullopt;
    out += modifier->gtk;
    // Drops the "+" along with the token, so each round shortens the text and the loop must end at
    // the key.
    rest.remove_prefix(plus + 1);
  }
}

// Only Quit is given an accelerator; the other items leave it empty.
Menu standard_menu(std::string_view product_name) {
  std::string product(product_name);
  return {
      MenuItem::submenu(product, {MenuItem::standard_item(StandardItem::about, "About " + product),
                                  MenuItem::separator(),
                                  MenuItem::standard_item(StandardItem::quit, "Quit " + product, "<Primary>q")}),
      MenuItem::submenu("Edit", {MenuItem::standard_item(StandardItem::undo, "Undo"),
                                 MenuItem::standard_item(StandardItem::redo, "Redo"), MenuItem::separator(),
                                 MenuItem::standard_item(StandardItem::cut, "Cut"),
                                 MenuItem::standard_item(StandardItem::copy, "Copy"),
                                 MenuItem::standard_item(StandardItem::paste, "Paste"),
                                 MenuItem::standard_item(StandardItem::select_all, "Select All")}),
      MenuItem::submenu("Window", {MenuItem::standard_item(StandardItem::minimize, "Minimize"),
                                   MenuItem::standard_item(StandardItem::close_window, "Close Window")}),
  };
}

}  // namespace vantrel::platform
