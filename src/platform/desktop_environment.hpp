// What GTK and WebKit read from the environment once, settled before they
// start: a session bus that isn't there, the DMA-BUF renderer on a machine
// without a GPU, and how many threads collect the page's garbage.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::platform {

// What stands in DBUS_SESSION_BUS_ADDRESS when there is no session bus: a
// transport nobody speaks, so every library fails at once instead of
// starting a bus of its own or, in WebKit's sandbox, stopping the program.
inline constexpr char kNoSessionBus[] = "disabled:";

// The socket path of an address made only of "unix:path=" entries none of
// which is a socket (`is_socket` says), or none when the address may work or
// can't be judged without connecting (other transports, abstract sockets).
std::optional<std::string> missing_bus_socket(std::string_view address,
                                              const std::function<bool(const std::string& path)>& is_socket);

// A session bus address that points nowhere (or none, with no bus in the
// runtime folder) is replaced by kNoSessionBus and said in one line.
void settle_session_bus();

// Without a GPU render node in `dri` WebKit's DMA-BUF renderer, which only
// costs memory there, is switched off, unless the user chose.
void settle_dmabuf_renderer(const std::filesystem::path& dri = "/dev/dri");

// The page's JavaScript heap is collected by one marking thread, unless the
// user chose: by default WebKit starts a helper per core for each collection,
// and on an idle window those helpers' wake-ups cost more than the page's
// own work.
void settle_page_collector();

// All three; first thing in the desktop program, before GTK and before any
// thread.
void settle_desktop_environment();

}  // namespace vantrel::platform
