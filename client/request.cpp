/*
 * Builds the request text piece by piece; names and passwords go through appendJsonString, so a
 * quote in them cannot end the string early.
 */
#include "client/request.h"

#include "protocol/writer.h"

std::string_view actionName(Verb verb) {
  switch (verb) {
    case Verb::getUsers:
      return "get_users";
    case Verb::getSambaStatus:
      return "get_samba_status";
    case Verb::createUser:
      return "create_user";
    // These verbs have no action on the wire and get the empty name.
    case Verb::help:
    case Verb::version:
      break;
  }
  return "";
}

std::string encodeRequest(const Invocation& inv, std::string_view password) {
  std::string out = "{\"action\":";
  appendJsonString(out, actionName(inv.verb));
  if (inv.verb == Verb::createUser) {
    out += ",\"params\":{\"username\":";
    appendJsonString(out, inv.username);
    out += ",\"password\":";
    appendJsonString(out, password);
    out += ",\"is_admin\":";
    out += inv.admin ? "true" : "false";
    out += '}';
  }
  // Closes the outer object; the brace above closed params.
  out += '}';
  return out;
}
