// The MPD's XML tree and the level table built from it.
#include "representation.hpp"

#include <malloc.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>

#include "numeric.hpp"
#include "output.hpp"

namespace kelvo::representation {
namespace {

// Process-wide cells, alive from process start to exit and shared by every call.
std::string base_url;         // the current BaseURL text
std::string prev_base_url;    // the BaseURL text current before the last BaseURL element
std::string preferred_codec;  // the codec preference of the current (or last) call
bool full_hd_warning_printed = false;

// The heap memory of the tree that parse_mpd is building on this thread. pugixml takes every
// block through tree_allocate and tree_free, which count only while such a parse is under way
// (other pugixml users, and a tree once built, are left to malloc and free as they are).
struct tree_account {
  std::size_t limit = 0;
  std::size_t held = 0;
  std::size_t peak = 0;
  bool refused = false;  // a block was refused for the limit
};
thread_local tree_account* building = nullptr;
thread_local std::size_t last_tree_peak = 0;

void* tree_allocate(std::size_t size) {
  tree_account* account = building;
  if (account == nullptr) return std::malloc(size);
  // A null block makes the parse stop with status_out_of_memory.
  if (size > account->limit - account->held) {
    account->refused = true;
    return nullptr;
  }
  void* block = std::malloc(size);
  if (block == nullptr) return nullptr;
  const std::size_t usable = ::malloc_usable_size(block);
  if (usable > account->limit - account->held) {
    std::free(block);
    account->refused = true;
    return nullptr;
  }
  account->held += usable;
  account->peak = std::max(account->peak, account->held);
  return block;
}

void tree_free(void* block) {
  if (tree_account* account = building; account != nullptr && block != nullptr) {
    account->held -= std::min(account->held, ::malloc_usable_size(block));
  }
  std::free(block);
}

// Counts this thread's pugixml blocks into `account` for as long as it lives.
class counting_tree {
 public:
  explicit counting_tree(tree_account& account) {
    // Installed once, for the whole process: outside a parse the functions are malloc and free.
    [[maybe_unused]] static const bool installed =
        (pugi::set_memory_management_functions(tree_allocate, tree_free), true);
    building = &account;
  }
  ~counting_tree() { building = nullptr; }
  counting_tree(const counting_tree&) = delete;
  counting_tree& operator=(const counting_tree&) = delete;
};

constexpr const char* period_text_message = "Unexpected text directly inside the Period element of the MPD";

bool is_text(pugi::xml_node node) {
  return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

// Exact comparison of a node or attribute name, inline: SegmentList MPDs hold millions of
// names to compare.
bool name_is(const char* name, std::string_view expected) {
  for (char c : expected) {
    if (*name != c) return false;
    ++name;
  }
  return *name == '\0';
}

bool is_element(pugi::xml_node node, std::string_view name) {
  // Texts have an empty name, so the name test rules most nodes out before the type test.
  return name_is(node.name(), name) && node.type() == pugi::node_element;
}

const char* required_attribute(pugi::xml_node element, const char* name) {
  // The first attribute of that name counts.
  const pugi::xml_attribute attribute = element.attribute(name);
  if (!attribute) throw missing_attribute("Not_found");
  return attribute.value();
}

std::int64_t required_int(pugi::xml_node element, const char* name) {
  std::optional<std::int64_t> value = parse_int64(required_attribute(element, name));
  if (!value) throw format_failure("int_of_string");
  return *value;
}

bool char_at(std::string_view text, std::size_t index, char c) {
  return index < text.size() && text[index] == c;
}

bool passes_codec_filter(std::string_view codecs) {
  if (preferred_codec == "h264") return char_at(codecs, 2, 'c');
  if (preferred_codec == "h265") return char_at(codecs, 2, 'v');
  if (preferred_codec == "vp9") return char_at(codecs, 0, 'v');
  if (preferred_codec == "av1") return char_at(codecs, 2, '1');
  return true;  // "none"
}

void check_codec_preference(std::string_view codec) {
  for (const char* known : {"none", "h264", "h265", "vp9", "av1"}) {
    if (codec == known) return;
  }
  throw failure("Unrecognised codec " + std::string(codec));
}

void print_height_warning(std::int64_t width, std::int64_t height, std::int64_t bandwidth,
                          std::int64_t max_height) {
  output::printf("WARNING: WidthxHeigth (%" PRId64 "x%" PRId64
                 ") of clip @ rate %0.2fMbps - is greater than defined max_rep height %" PRId64 "\n",
                 width, height, static_cast<double>(bandwidth) / 1000000.0, max_height);
}

// A SegmentList's "timescale" in units per second; 1 when absent.
std::int64_t list_timescale(pugi::xml_node list) {
  const pugi::xml_attribute attribute = list.attribute("timescale");
  if (!attribute) return 1;
  const std::optional<std::int64_t> value = parse_int64(attribute.value());
  if (!value) throw format_failure("int_of_string");
  if (*value <= 0) throw failure("SegmentList timescale must be positive: " + std::to_string(*value));
  return *value;
}

// "The WHAT of the MPD URL takes more than the limit of N bytes of memory", the password
// masked ("of the MPD" alone without a URL).
failure memory_limit_failure(std::string_view what, std::string_view url, std::size_t limit) {
  const std::string mpd = url.empty() ? "the MPD" : "the MPD " + client::masked_url(url);
  return failure("The " + std::string(what) + " of " + mpd + " takes more than the limit of " +
                 std::to_string(limit) + " bytes of memory");
}

// The heap memory of the level table under construction, counted before it is taken, so that
// no MPD makes the table pass its limit (one BaseURL is copied into every template after it).
class table_account {
 public:
  table_account(std::string_view url, std::size_t limit) : url_(url), limit_(limit) {}

  void add(std::size_t bytes) {
    if (bytes > limit_ - used_) throw memory_limit_failure("level table", url_, limit_);
    used_ += bytes;
  }
  // A text of this size, as a string holds it (short ones take no memory of their own).
  void add_text(std::size_t size) {
    if (size > 15) add(size + 1);
  }

 private:
  std::string_view url_;
  std::size_t limit_;
  std::size_t used_ = 0;
};

// The "media" values of a SegmentList's SegmentURL children in document order. A list can
// hold millions of entries: a first pass sizes the buffer, a second fills it, so that the
// texts are copied once and nothing else of list size is held meanwhile.
segment_urls read_segment_urls(pugi::xml_node list, table_account& account) {
  std::size_t entries = 0;
  std::size_t text_size = 0;
  for (pugi::xml_node url : list.children()) {
    if (!is_element(url, "SegmentURL")) continue;
    ++entries;
    text_size += std::strlen(required_attribute(url, "media"));
  }
  account.add(text_size);
  account.add(entries * sizeof(std::size_t));
  segment_urls urls;
  urls.reserve(entries, text_size);
  for (pugi::xml_node url : list.children()) {
    if (is_element(url, "SegmentURL")) urls.push_back(url.attribute("media").value());
  }
  return urls;
}

// Reads one Representation element; nullopt when the height or codec filter rejects it.
std::optional<representation> read_representation(pugi::xml_node r, std::int64_t max_height,
                                                   table_account& account) {
  const std::int64_t width = required_int(r, "width");
  const std::int64_t height = required_int(r, "height");
  const std::int64_t bandwidth = required_int(r, "bandwidth");
  const bool too_high = height > max_height;
  if (too_high) print_height_warning(width, height, bandwidth, max_height);
  std::string codecs = required_attribute(r, "codecs");
  if (too_high || !passes_codec_filter(codecs)) {
    base_url = prev_base_url;
    return std::nullopt;
  }
  account.add_text(codecs.size());

  const pugi::xml_node first = r.first_child();
  if (!first) throw format_failure("hd");
  const bool first_is_template = is_element(first, "SegmentTemplate");
  std::int64_t timescale = 0;
  std::int64_t duration = 0;
  if (first_is_template) {
    timescale = required_int(first, "timescale");
    duration = required_int(first, "duration");
  }
  const std::int64_t frame_rate = required_int(r, "frameRate");
  if (height > 1080 && !full_hd_warning_printed) {
    full_hd_warning_printed = true;
    output::print(
        "WARNING: this stream contains resolutions greater than full HD (1920x1080) which are not "
        "supported by the ITU P.1203 standard\n");
  }
  const std::int64_t start_number = first_is_template ? required_int(first, "startNumber") : 1;

  // The last SegmentList or SegmentTemplate child decides.
  media how = template_media{};
  std::int64_t list_duration = 0;
  for (pugi::xml_node child : r.children()) {
    if (is_element(child, "SegmentList")) {
      const std::int64_t d = required_int(child, "duration");
      list_duration = checked_div(d, list_timescale(child), "the SegmentList segment duration (duration / timescale)");
      how = read_segment_urls(child, account);
    } else if (is_element(child, "SegmentTemplate")) {
      const char* media_text = required_attribute(child, "media");
      account.add_text(base_url.size() + std::strlen(media_text));
      how = template_media{base_url + media_text};
      list_duration = 0;
    }
  }
  const std::int64_t segment_duration =
      timescale != 0 && duration != 0
          ? checked_div(duration, timescale, "the SegmentTemplate segment duration (duration / timescale)")
          : list_duration;

  return representation{width,        height,           bandwidth,        std::move(how), std::move(codecs),
                        start_number, segment_duration, frame_rate};
}

}  // namespace

mpd_tree parse_mpd(std::string text, std::string_view url, std::size_t tree_limit) {
  // The document is parsed in place in the text it was given, which lives beside it.
  struct owner {
    std::string text;
    pugi::xml_document document;
  };
  // A large tree lives in many small heap blocks that the allocator keeps once freed: give
  // them back to the system when the tree goes, so a long run does not carry them.
  const std::shared_ptr<owner> holder(new owner{std::move(text), {}}, [](owner* o) {
    delete o;
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
  });
  const bool has_nul = holder->text.find('\0') != std::string::npos;
  pugi::xml_document* document = &holder->document;
  tree_account account{tree_limit};
  pugi::xml_parse_result result;
  {
    const counting_tree counting(account);
    // A fragment parse keeps text outside the root element, so that it can be refused below.
    result = document->load_buffer_inplace(holder->text.data(), holder->text.size(),
                                           pugi::parse_default | pugi::parse_fragment);
  }
  last_tree_peak = account.peak;
  if (result.status == pugi::status_out_of_memory) {
    if (!account.refused) throw std::bad_alloc();
    throw memory_limit_failure("XML tree", url, tree_limit);
  }
  if (!result) {
    throw xml_parse_error("MPD is not well-formed XML: " + std::string(result.description()) +
                          " at offset " + std::to_string(result.offset));
  }
  // The parser stops reading 8-bit text at a NUL character; XML has no place for one.
  if (has_nul && result.encoding == pugi::encoding_utf8) {
    throw xml_parse_error("MPD is not well-formed XML: NUL character");
  }
  pugi::xml_node root;
  for (pugi::xml_node node : document->children()) {
    if (is_text(node)) throw xml_parse_error("MPD is not well-formed XML: text outside the root element");
    if (node.type() != pugi::node_element) continue;
    if (root) throw xml_parse_error("MPD is not well-formed XML: more than one root element");
    root = node;
  }
  if (!root) throw xml_parse_error("MPD is not well-formed XML: no root element");
  return mpd_tree{std::shared_ptr<const pugi::xml_document>(holder, document), root};
}

repr_table repr_table_from_mpd(pugi::xml_node mpd, std::string_view codec, std::int64_t max_height,
                               std::string_view url, std::size_t table_limit) {
  pugi::xml_node period;
  for (pugi::xml_node child : mpd.children()) {
    if (is_element(child, "Period")) period = child;
  }

  check_codec_preference(codec);
  preferred_codec = codec;

  std::size_t count = 0;
  for (pugi::xml_node set : period.children()) {
    if (is_text(set)) throw structure_failure(period_text_message);
    for (pugi::xml_node r : set.children()) count += is_element(r, "Representation") ? 1 : 0;
  }

  table_account account(url, table_limit);
  // Every element has its place in the list; an accepted one also takes one while the list is
  // sorted and a node of the table.
  account.add(count * sizeof(representation));
  std::vector<representation> accepted;
  accepted.reserve(count);
  for (pugi::xml_node set : period.children()) {
    for (pugi::xml_node x : set.children()) {
      if (is_element(x, "BaseURL")) {
        const pugi::xml_node u = x.first_child();
        if (is_text(u) && !u.next_sibling()) {
          prev_base_url = std::move(base_url);
          base_url = u.value();
        }
      } else if (is_element(x, "Representation")) {
        if (std::optional<representation> r = read_representation(x, max_height, account)) {
          account.add(sizeof(representation) + sizeof(repr_table::value_type) + 4 * sizeof(void*));
          accepted.push_back(std::move(*r));
        }
      }
    }
  }

  // Stable sort over reverse document order: among equal bandwidths the later one comes first.
  std::reverse(accepted.begin(), accepted.end());
  std::stable_sort(accepted.begin(), accepted.end(),
                   [](const representation& a, const representation& b) { return a.bandwidth < b.bandwidth; });
  repr_table table;
  std::int64_t level = 1;
  for (representation& r : accepted) table.emplace_hint(table.end(), level++, std::move(r));
  return table;
}

void check_segment_durations(const repr_table& table) {
  for (const auto& [level, r] : table) {
    if (r.segment_duration < 1) {
      throw failure("Level " + std::to_string(level) + " (bandwidth " + std::to_string(r.bandwidth) +
                    " bit/s) has a segment duration of " + std::to_string(r.segment_duration) +
                    " whole seconds: segments must last at least one second");
    }
  }
}

namespace detail {
void reset_state_for_tests() {
  base_url.clear();
  prev_base_url.clear();
  preferred_codec.clear();
  full_hd_warning_printed = false;
}

std::size_t last_tree_peak_for_tests() { return last_tree_peak; }
}  // namespace detail

}  // namespace kelvo::representation
