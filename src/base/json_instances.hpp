// The two JSON value types' member functions, compiled once (json_instances.cpp)
// rather than again in every unit that uses them: at -O0 they were a tenth of
// a test unit's time. Read through the precompiled headers; a unit without
// one compiles its own copies, which is correct, only slower.
#pragma once

#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
