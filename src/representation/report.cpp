// The failure report of a run and of the generator.
#include "representation.hpp"

#include "http/client.hpp"
#include "output.hpp"

namespace kelvo::representation {

void report_failure(std::string_view link_to_mpd, const std::exception_ptr& error) {
  const std::string text = render_failure(error);
  if (text.find("connection attempt timeout") != std::string::npos) {
    output::print("Connection attempt timeout (10 sec default) to " + client::masked_url(link_to_mpd) + "\n");
  } else {
    output::print(text + "\n");
  }
}

}  // namespace kelvo::representation
