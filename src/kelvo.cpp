// kelvo: an emulator of an adaptive-bitrate MPEG-DASH client.
#include "output.hpp"

int main() {
  kelvo::output::print("kelvo " KELVO_VERSION ": the play command is not built yet\n");
  kelvo::output::exit(1);
}
