// Another program's copy on a Wayland desktop, as password managers make
// it: text beside the extra types named on the command line, each of which
// answers "secret". Prints "ready" once the compositor has the copy; ends
// when another copy replaces it.
//   vantrel_wayland_copy_probe <text> [type...]
#include <unistd.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "wlr-data-control-unstable-v1-client.h"

namespace {

struct Probe {
  wl_seat* seat = nullptr;
  zwlr_data_control_manager_v1* manager = nullptr;
  const char* text = nullptr;
  bool replaced = false;
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
  auto& probe = *static_cast<Probe*>(data);
  if (std::string_view(interface) == wl_seat_interface.name && !probe.seat) {
    probe.seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (std::string_view(interface) == zwlr_data_control_manager_v1_interface.name) {
    probe.manager = static_cast<zwlr_data_control_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
  }
}
void on_global_gone(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistry = {on_global, on_global_gone};

void on_send(void* data, zwlr_data_control_source_v1*, const char* type, std::int32_t fd) {
  const auto& probe = *static_cast<Probe*>(data);
  const std::string_view answer = std::string_view(type) == "text/plain;charset=utf-8" ? probe.text : "secret";
  (void)!::write(fd, answer.data(), answer.size());
  ::close(fd);
}
void on_cancelled(void* data, zwlr_data_control_source_v1*) { static_cast<Probe*>(data)->replaced = true; }
const zwlr_data_control_source_v1_listener kSource = {on_send, on_cancelled};

// The copies the device announces (ours and the one that replaces it) aren't
// read: each is let go once it is the selection.
void on_offer(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
void on_selection(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  if (offer) zwlr_data_control_offer_v1_destroy(offer);
}
void on_finished(void*, zwlr_data_control_device_v1*) {}
const zwlr_data_control_device_v1_listener kDevice = {on_offer, on_selection, on_finished, on_selection};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return 1;
  Probe probe;
  probe.text = argv[1];
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistry, &probe);
  wl_display_roundtrip(display);
  if (!probe.seat || !probe.manager) return 1;
  zwlr_data_control_device_v1* device = zwlr_data_control_manager_v1_get_data_device(probe.manager, probe.seat);
  zwlr_data_control_device_v1_add_listener(device, &kDevice, nullptr);
  zwlr_data_control_source_v1* source = zwlr_data_control_manager_v1_create_data_source(probe.manager);
  zwlr_data_control_source_v1_add_listener(source, &kSource, &probe);
  zwlr_data_control_source_v1_offer(source, "text/plain;charset=utf-8");
  for (int i = 2; i < argc; ++i) zwlr_data_control_source_v1_offer(source, argv[i]);
  zwlr_data_control_device_v1_set_selection(device, source);
  wl_display_roundtrip(display);
  std::printf("ready\n");
  std::fflush(stdout);
  while (!probe.replaced && wl_display_dispatch(display) >= 0) {
  }
  zwlr_data_control_source_v1_destroy(source);
  zwlr_data_control_device_v1_destroy(device);
  zwlr_data_control_manager_v1_destroy(probe.manager);
  wl_seat_destroy(probe.seat);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return 0;
}
