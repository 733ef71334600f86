#pragma once

#include <string>

// The proxy's side of an NTLM handshake: the challenge it sends for a client's negotiate message,
// and the check of the client's authenticate message. Only NTLMv2 answers pass: the challenge
// offers extended session security and carries target information, which makes libcurl answer
// with NTLMv2.
namespace services::ntlm {

// The type of a decoded NTLM message (1 negotiate, 2 challenge, 3 authenticate); 0 when the
// bytes are not one.
int MessageType(const std::string& message);

// A challenge message with the 8-byte server challenge, naming the domain as its target.
std::string ChallengeMessage(const std::string& serverChallenge, const std::string& domain);

// True when the authenticate message names exactly this domain and user and carries the NTLMv2
// answer to the server challenge made with the password. Otherwise false, with the reason.
bool Verify(const std::string& message, const std::string& serverChallenge,
            const std::string& domain, const std::string& user, const std::string& password,
            std::string* reason);

}  // namespace services::ntlm
