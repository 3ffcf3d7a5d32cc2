// pebble-challtestsrv on loopback ports: a real DNS server whose TXT records
// the tests set and clear through its management API.
#pragma once

#include <sys/types.h>

#include <string>

namespace nodra::test {

class ChallTestSrv {
 public:
  ChallTestSrv();  // starts it and waits until it answers; throws when it cannot
  ~ChallTestSrv();
  ChallTestSrv(const ChallTestSrv&) = delete;
  ChallTestSrv& operator=(const ChallTestSrv&) = delete;

  std::string dns() const;         // "127.0.0.1:PORT", UDP and TCP
  std::string management() const;  // "http://127.0.0.1:PORT"

  // host without the final dot; the server needs it, so it is added here.
  void setTXT(const std::string& host, const std::string& value);
  void clearTXT(const std::string& host);
  void setServfail(const std::string& host);
  // How many TXT questions for host the server got.
  int txtQuestions(const std::string& host);

 private:
  pid_t pid_ = -1;
  int dnsPort_ = 0, mgmtPort_ = 0;
};

}  // namespace nodra::test
