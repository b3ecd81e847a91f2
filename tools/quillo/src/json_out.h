// json_out.h - a small writer of one JSON document: objects, arrays, strings escaped as JSON
// requires (bytes that are not valid UTF-8 become U+FFFD, so the output always parses).
#ifndef QUILLO_JSON_OUT_H
#define QUILLO_JSON_OUT_H

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace quillo {

class JsonWriter {
  public:
    explicit JsonWriter(std::ostream &out) : out_(out) {}

    JsonWriter &BeginObject();
    JsonWriter &EndObject();
    JsonWriter &BeginArray();
    JsonWriter &EndArray();
    // The name of the next member of the open object.
    JsonWriter &Key(std::string_view name);
    JsonWriter &String(std::string_view text);
    JsonWriter &Number(int64_t value);
    JsonWriter &Number(uint64_t value);
    JsonWriter &Number(int value) { return Number(static_cast<int64_t>(value)); }
    JsonWriter &Number(unsigned value) { return Number(static_cast<uint64_t>(value)); }
    JsonWriter &Number(double value);
    JsonWriter &Bool(bool value);
    JsonWriter &Null();

    // Key and value in one step.
    template <typename T>
    JsonWriter &Member(std::string_view name, const T &value) {
        Key(name);
        return Value(value);
    }

    // Ends the document with a line end; call once, after the outermost value.
    void Finish();

  private:
    JsonWriter &Value(const std::string &v) { return String(v); }
    JsonWriter &Value(std::string_view v) { return String(v); }
    JsonWriter &Value(const char *v) { return String(v); }
    template <std::size_t N>
    JsonWriter &Value(const char (&v)[N]) {
        return String(v);
    }
    JsonWriter &Value(bool v) { return Bool(v); }
    template <typename N>
    JsonWriter &Value(const N &v) {
        return Number(v);
    }
    void Separate();

    std::ostream &out_;
    std::vector<bool> first_;  // per open container: no member written yet
    bool afterKey_ = false;
};

// The text as a JSON string literal, quotes included.
std::string JsonQuote(std::string_view text);

}  // namespace quillo

#endif  // QUILLO_JSON_OUT_H
