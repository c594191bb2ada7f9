// Threads that carry a name in ps, top and debuggers.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace vantrel {

// Linux keeps at most 15 bytes of a thread's name.
inline constexpr std::size_t kThreadNameMax = 15;

// The name as the kernel will keep it: cut to 15 bytes on a character boundary.
std::string thread_name(std::string_view name);

// Starts `body` on a new thread named `name`; the error is the system's reason.
std::expected<std::thread, std::string> spawn_named(std::string_view name, std::function<void()> body);

// The calling thread's name.
std::string current_thread_name();

// The cores the calling thread may run on (its affinity mask), at least one.
// hardware_concurrency counts every core of the machine, also those a
// `taskset` or a container's cpuset keeps the program off.
unsigned usable_cores();

}  // namespace vantrel
