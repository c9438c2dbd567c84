/*
 * Decodes request bodies into typed records and maps act names to and from the enum. A decoder
 * lists its keys with pointers into a local record, and DecodeFields runs the JSON parser over the
 * body with a FlatObject that writes values straight through those pointers. A refusal comes back
 * as ErrBadBody, and a half-filled record is dropped with it.
 */
#include "station/body.h"

#include <span>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace station {
namespace {

// The kind of pointer held decides which JSON type the key accepts; the variable it points to must
// outlive the parse.
struct Field {
  std::string_view name;
  std::variant<std::string*, bool*> target;
};

// A SAX consumer that accepts one flat object of known keys (or null) and
// refuses everything else as soon as it shows up.
class FlatObject {
 public:
  using json = nlohmann::json;

  explicit FlatObject(std::span<const Field> fields) : fields_(fields) {}

  const std::string& problem() const { return problem_; }

  bool null() {
    if (depth_ == 0) return true;  // a null body is an empty request
    // A null inside the object uses up the key without writing, so {"mode":"fill","mode":null}
    // keeps fill.
    return Value();
  }
  bool boolean(bool v) {
    if (depth_ == 1 && current_ != nullptr) {
      if (auto* b = std::get_if<bool*>(&current_->target)) {
        **b = v;
        return Value();
      }
    }
    return WrongType();
  }
  bool number_integer(json::number_integer_t) { return WrongType(); }
  bool number_unsigned(json::number_unsigned_t) { return WrongType(); }
  bool number_float(json::number_float_t, const json::string_t&) { return WrongType(); }
  bool binary(json::binary_t&) { return WrongType(); }
  bool string(json::string_t& v) {
    if (depth_ == 1 && current_ != nullptr) {
      if (auto* s = std::get_if<std::string*>(&current_->target)) {
        **s = std::move(v);
        return Value();
      }
    }
    return WrongType();
  }
  bool start_object(std::size_t) {
    // Depth never passes 1, so a nested object ends the parse at its opening brace.
    if (depth_ != 0) return WrongType();
    depth_ = 1;
    return true;
  }
  // Names must match byte for byte. A repeated key is accepted, and a later string or boolean
  // overwrites the earlier one.
  bool key(json::string_t& k) {
    for (const auto& f : fields_) {
      if (f.name == k) {
        current_ = &f;
        return true;
      }
    }
    problem_ = "unknown key";
    return false;
  }
  bool end_object() {
    depth_ = 0;
    return true;
  }
  bool start_array(std::size_t) { return WrongType(); }
  bool end_array() { return WrongType(); }
  // Syntax errors arrive here; returning false makes sax_parse report failure.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    problem_ = e.what();
    return false;
  }

 private:
  bool Value() {
    current_ = nullptr;
    return true;
  }
  // Returning false from a callback stops the parser at once.
  bool WrongType() {
    problem_ = "wrong type";
    return false;
  }

  std::span<const Field> fields_;
  const Field* current_ = nullptr;
  int depth_ = 0;
  std::string problem_;
};

base::Status DecodeFields(std::string_view body, std::span<const Field> fields) {
  FlatObject sax(fields);
  bool ok = false;
  try {
    // Not strict: whatever follows the first value is left unread.
    ok = nlohmann::json::sax_parse(body.begin(), body.end(), &sax, nlohmann::json::input_format_t::json, false);
  } catch (const std::exception& e) {
    return base::Fail(ErrBadBody, e.what());
  }
  // The fallback text serves a failure for which no callback left a reason.
  if (!ok) return base::Fail(ErrBadBody, sax.problem().empty() ? "not JSON" : sax.problem());
  return {};
}

}  // namespace

std::string_view ActName(Act a) {
  switch (a) {
    case Act::Release:
      return "release";
    case Act::Relink:
      return "relink";
    case Act::Void:
      return "void";
    case Act::Cancel:
      return "cancel";
    case Act::Next:
      return "next";
    case Act::Unknown:
      break;
  }
  return "unknown";
}

// Goes through ActName so the spellings live in one place; a new act must be added to this list as
// well, or its name parses as Unknown.
Act ParseAct(std::string_view text) {
  for (Act a : {Act::Release, Act::Relink, Act::Void, Act::Cancel, Act::Next}) {
    if (text == ActName(a)) return a;
  }
  return Act::Unknown;
}

base::Expected<ModeRequest> DecodeModeRequest(std::string_view body) {
  ModeRequest r;
  const Field fields[] = {{"mode", &r.mode}, {"reason", &r.reason}};
  if (auto st = DecodeFields(body, fields); !st) return std::unexpected(st.error());
  return r;
}

base::Expected<Action> DecodeAction(std::string_view body) {
  Action r;
  // The act arrives as text because a Field can point only to a string or a bool. A missing act
  // stays empty and becomes Unknown, and the decode still succeeds.
  std::string act;
  const Field fields[] = {{"act", &act}, {"serial", &r.serial}, {"reason", &r.reason}};
  if (auto st = DecodeFields(body, fields); !st) return std::unexpected(st.error());
  r.act = ParseAct(act);
  return r;
}

base::Expected<ArmRequest> DecodeArmRequest(std::string_view body) {
  ArmRequest r;
  // An empty object or null leaves armed false.
  const Field fields[] = {{"armed", &r.armed}};
  if (auto st = DecodeFields(body, fields); !st) return std::unexpected(st.error());
  return r;
}

base::Expected<UnlinkRequest> DecodeUnlinkRequest(std::string_view body) {
  UnlinkRequest r;
  const Field fields[] = {{"id", &r.id}};
  if (auto st = DecodeFields(body, fields); !st) return std::unexpected(st.error());
  return r;
}

base::Expected<AlertRead> DecodeAlertRead(std::string_view body) {
  AlertRead r;
  const Field fields[] = {{"id", &r.id}};
  if (auto st = DecodeFields(body, fields); !st) return std::unexpected(st.error());
  return r;
}

base::Expected<SettingsChange> DecodeSettingsChange(std::string_view body) {
  SettingsChange r;
  const Field fields[] = {{"pharmacy_name", &r.pharmacy_name}};
  if (auto st = DecodeFields(body, fields); !st) return std::unexpected(st.error());
  return r;
}

}  // namespace station
