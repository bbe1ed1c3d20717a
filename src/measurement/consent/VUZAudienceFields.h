#pragma once
// The field indices of the audience definition and result messages (the
// generated ANMPB<Message>Field names) and a typed reading of their repeated
// message fields.

#include <cstdint>
#include <memory>
#include <vector>

#include "measurement/proto/ANMPBFields.h"
#include "measurement/proto/NANOAccessors.h"

// The elements of a repeated message field as objects of their class (deep
// copies); empty for a null message or a missing list.
template <class Message>
std::vector<std::shared_ptr<Message>> VUZMessagesOfField(NANOMessageRef message, std::int32_t field) {
  std::vector<std::shared_ptr<Message>> out;
  if (!message) return out;
  const ns::Value list = NANOGetArray(message, field, Message::messageClass());
  if (const ns::Array* elements = list.ifArray()) {
    out.reserve(elements->size());
    for (const ns::Value& element : *elements) {
      if (auto object = element.ifObject<Message>()) out.push_back(std::move(object));
    }
  }
  return out;
}
