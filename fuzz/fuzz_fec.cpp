// The FE-C decoder on arbitrary notifications, and the encoder on commands
// built from the same bytes: every encoded command must be a frame the decoder
// accepts as well formed (its page is one the trainer receives, not sends).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <variant>

#include "app/sensors/fec.hpp"

using namespace torvi::sensors;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)decode_fec_message(std::span<const std::uint8_t>(data, size));

  if (size >= 1 + sizeof(double)) {
    TrainerCommand command = ReleaseResistance{};
    if (data[0] % 3 == 0) {
      command = TargetPower{static_cast<std::uint16_t>(data[1] | (data[2] << 8))};
    } else if (data[0] % 3 == 1) {
      double grade = 0;
      std::memcpy(&grade, data + 1, sizeof grade);
      command = TrackResistance{grade};
    }
    (void)trainer_command_text(command);
    const FecMessage back = decode_fec_message(encode_fec_command(command));
    const auto* invalid = std::get_if<fec::Invalid>(&back);
    if (invalid == nullptr || invalid->reason != fec::InvalidReason::OtherPage) std::abort();
  }
  return 0;
}
