// message_table.h - the raw sorted table behind QuilloMessageText (internal to quillotexts).
#ifndef QUILLO_MESSAGE_TABLE_H
#define QUILLO_MESSAGE_TABLE_H

#include <cstddef>

namespace quillotexts {

struct MessageEntry {
    unsigned number;
    const char *text;
};

extern const MessageEntry kMessageTable[];  // ascending by number
extern const std::size_t kMessageTableSize;

}  // namespace quillotexts

#endif  // QUILLO_MESSAGE_TABLE_H
