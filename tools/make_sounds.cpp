// Writes Vantrel's eight own sounds into a folder: short tones, 44.1 kHz,
// 16-bit mono WAV. They are made at build time so no audio file is kept in
// the repository.
//   vantrel_make_sounds <folder>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 44100;

// One partial of a sound: a tone that starts at `at` seconds, lasts `length`
// seconds, glides from `from` to `to` Hz, and fades out with `decay` per second.
struct Tone {
  double at;
  double length;
  double from;
  double to;
  double level;
  double decay;
};

std::vector<double> render(const std::vector<Tone>& tones) {
  double end = 0;
  for (const auto& t : tones) end = std::max(end, t.at + t.length);
  std::vector<double> out(static_cast<std::size_t>(end * kRate) + 1, 0.0);
  for (const auto& t : tones) {
    const auto first = static_cast<std::size_t>(t.at * kRate);
    const auto count = static_cast<std::size_t>(t.length * kRate);
    double phase = 0;
    for (std::size_t i = 0; i < count && first + i < out.size(); ++i) {
      const double s = static_cast<double>(i) / kRate;
      const double frequency = t.from + (t.to - t.from) * s / t.length;
      phase += 2 * std::numbers::pi * frequency / kRate;
      // 5 ms in and out, so no tone starts or stops with a click.
      const double edge = std::min({1.0, s / 0.005, (t.length - s) / 0.005});
      out[first + i] += t.level * edge * std::exp(-t.decay * s) * std::sin(phase);
    }
  }
  return out;
}

void put_le(std::string& bytes, std::uint32_t value, int size) {
  for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

bool write_wav(const std::filesystem::path& path, const std::vector<double>& samples) {
  std::string data;
  for (double sample : samples) {
    const double clipped = std::max(-1.0, std::min(1.0, sample));
    put_le(data, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(clipped * 32767))), 2);
  }
  std::string bytes = "RIFF";
  put_le(bytes, static_cast<std::uint32_t>(36 + data.size()), 4);
  bytes += "WAVEfmt ";
  put_le(bytes, 16, 4);
  put_le(bytes, 1, 2);  // PCM
  put_le(bytes, 1, 2);  // mono
  put_le(bytes, kRate, 4);
  put_le(bytes, kRate * 2, 4);
  put_le(bytes, 2, 2);
  put_le(bytes, 16, 2);
  bytes += "data";
  put_le(bytes, static_cast<std::uint32_t>(data.size()), 4);
  bytes += data;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

struct Sound {
  const char* file;
  std::vector<Tone> tones;
};

std::vector<Sound> sounds() {
  return {
      {"chime.wav", {{0, 0.45, 1318.5, 1318.5, 0.35, 6}, {0.15, 0.55, 1046.5, 1046.5, 0.35, 5}}},
      {"ping.wav", {{0, 0.35, 1760, 1760, 0.45, 12}, {0, 0.35, 3520, 3520, 0.1, 20}}},
      {"pop.wav", {{0, 0.08, 420, 180, 0.6, 30}}},
      {"bell.wav", {{0, 0.9, 880, 880, 0.35, 4}, {0, 0.9, 1760, 1760, 0.15, 6}, {0, 0.9, 2640, 2640, 0.08, 8}}},
      {"done.wav", {{0, 0.15, 523.3, 523.3, 0.4, 4}, {0.15, 0.15, 659.3, 659.3, 0.4, 4}, {0.3, 0.3, 784, 784, 0.4, 6}}},
      {"attention.wav", {{0, 0.12, 1000, 1000, 0.45, 2}, {0.2, 0.12, 1000, 1000, 0.45, 2}}},
      {"alert.wav", {{0, 0.15, 1200, 1200, 0.45, 1}, {0.15, 0.15, 900, 900, 0.45, 1}, {0.3, 0.15, 1200, 1200, 0.45, 1},
                     {0.45, 0.15, 900, 900, 0.45, 1}}},
      {"tick.wav", {{0, 0.03, 2000, 2000, 0.5, 60}}},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vantrel_make_sounds <folder>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  for (const auto& sound : sounds()) {
    if (!write_wav(folder / sound.file, render(sound.tones))) {
      std::fprintf(stderr, "vantrel_make_sounds: can't write %s\n", (folder / sound.file).c_str());
      return 1;
    }
  }
  return 0;
}
