/*
 * Compiles the shared member functions that the header's extern declarations leave to the linker.
 */
#include "base/json_instances.hpp"

template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;
