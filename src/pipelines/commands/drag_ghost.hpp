// The drag ghost: a small see-through window with a copy of the sidebar row
// being dragged, following the pointer even outside the main window.
#pragma once

#include <expected>
#include <string>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "platform/app.hpp"

namespace vantrel {

namespace commands {
class CommandRegistry;
}

inline constexpr char kGhostLabel[] = "drag-ghost";
// Never shown: the window has no frame. Names it for the window system.
inline constexpr char kGhostTitle[] = "Vantrel drag copy";
inline constexpr char kGhostHintEvent[] = "pipelines_ghost_hint";
inline constexpr char kGhostShownEvent[] = "pipelines_ghost_shown";
inline constexpr char kGhostPoisoned[] = "ghost poisoned";
inline constexpr char kGhostNotOpened[] = "Couldn't open the drag copy: ";
inline constexpr std::size_t kGhostTextChars = 200;
inline constexpr double kGhostOpacity = 0.8;

// Whether a drag still wants the ghost on screen.
struct Ghost {
  Guarded<bool> should_show{false};
};

struct GhostItem {
  std::string name;
  std::string meta;  // the row's second line
  bool enabled = false;
  bool current = false;
};
std::expected<GhostItem, std::string> read_ghost_item(const Json& value);

// "index.html?ghost=1&name=…&meta=…&on=1&current=0", form-encoded.
std::string ghost_page_address(const GhostItem& item);
// Width kept within 40 to 800, height within 20 to 200.
platform::Size ghost_size(double width, double height);

// Main thread: shows the ghost without raising or focusing it, and tells
// every window; a drag that ended meanwhile hides it instead.
void finish_ghost_window(platform::AppHandle& app, Ghost& ghost);

void bind_drag_ghost_commands(commands::CommandRegistry& registry);

}  // namespace vantrel
