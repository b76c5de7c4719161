// A TCP text source over a real socket: it connects to a server (a test's
// loopback stand-in for a device or an archive) and a reader thread writes
// every received byte into the receive buffer, as a transport would.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "base_device.h"

class TTcpStreamTestDevice : public TQZ_BaseDevice {
 public:
  TTcpStreamTestDevice(TSourceType kind, std::string host, uint16_t port, int32_t log_id = -1);
  ~TTcpStreamTestDevice() override;

  bool CheckThreadEnd() override { return false; }
  bool ClosePort() override;
  bool OpenPort(std::string& ErrText) override;
  bool DeviceWrite(const std::string& Cmd) override;

  // Bytes received so far (the reader thread adds to it).
  uint64_t BytesReceived() const { return received_; }

 private:
  void ReadLoop();

  const std::string host_;
  const uint16_t port_;
  std::atomic<int> fd_{-1};  // written by OpenPort/ClosePort, read by the reader thread
  std::atomic<uint64_t> received_{0};
  std::thread reader_;
};

// A one-connection loopback server: accepts one client and sends it bytes.
class TLoopbackSender {
 public:
  explicit TLoopbackSender(const std::string& address = "127.0.0.1");
  ~TLoopbackSender();
  TLoopbackSender(const TLoopbackSender&) = delete;
  TLoopbackSender& operator=(const TLoopbackSender&) = delete;

  uint16_t Port() const { return port_; }
  const std::string& Address() const { return address_; }
  // Waits for the client (at most 5 s); false when none came.
  bool Accept();
  bool Send(const std::string& bytes);

 private:
  std::string address_;
  int listen_fd_ = -1;
  int client_fd_ = -1;
  uint16_t port_ = 0;
};
