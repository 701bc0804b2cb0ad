#pragma once
// The flat record of one room event that the core keeps in the account's history.

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include <string_view>

namespace tovan::bridge {

// `undecryptable`: the event arrived encrypted and could not be decrypted.
// Never fails; a null event still gives a record.
boost::json::object history_record_from_event(std::string_view room_id, const boost::json::value& event,
                                              bool undecryptable);

}  // namespace tovan::bridge
