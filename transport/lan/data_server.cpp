// The data server of a LAN device: the device opens its data connection to
// it, and each connection's thread reads what arrives and hands it to the
// stream reader of the device's processor.
#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "cdc_header_block.h"
#include "helpers.h"
#include "hooked_wait.h"
#include "lan_wire.h"
#include "logger.h"
#include "missing_disconnect_list.h"
#include "network_device.h"
#include "transmit_report.h"

namespace {

// The device and connection whose server event runs on this thread; lets a
// stop from inside an event know that it must not wait for its own thread.
struct TServingThread {
  const TQZ_NetworkDevice* device = nullptr;
  TTCPServer* server = nullptr;  // alive while its events run
  const TTCPConnection* connection = nullptr;
};
thread_local TServingThread serving;

class TServingScope {
 public:
  TServingScope(const TQZ_NetworkDevice* device, TTCPServer* server,
                const TTCPConnection* connection)
      : saved_(serving) {
    serving = {device, server, connection};
  }
  ~TServingScope() { serving = saved_; }
  TServingScope(const TServingScope&) = delete;
  TServingScope& operator=(const TServingScope&) = delete;

 private:
  TServingThread saved_;
};

// The connection the server accepted last, once it has accepted what the
// kernel holds ready; null when none is open.
TTCPConnectionPtr NewestAccepted(TTCPServer& server) {
  server.AcceptWaiting();
  TTCPConnectionPtr newest;
  for (const auto& c : server.Connections()) {
    if (!newest || c->AcceptOrder() > newest->AcceptOrder()) newest = c;
  }
  return newest;
}

std::string Endpoints(const TTCPConnection& c) {
  return "Peer=" + c.PeerIP() + ":" + std::to_string(c.PeerPort()) + ", Me=" + c.LocalIP() + ":" +
         std::to_string(c.LocalPort());
}

}  // namespace

void TQZ_NetworkDevice::NotifyDataConnection() {
  { std::lock_guard<std::mutex> guard(stream_lock_); }
  data_wait_cv_.notify_all();
}

void TQZ_NetworkDevice::NotifyDataConnectionLocked() {
  data_wait_cv_.notify_all();
}

bool TQZ_NetworkDevice::WaitDataConnection(const std::function<bool()>& ready, int ms) {
  std::unique_lock<std::mutex> guard(stream_lock_);
  return WaitCondition(guard, data_wait_cv_, ms, ready);
}

TTCPConnectionPtr TQZ_NetworkDevice::DataConnection() const {
  std::lock_guard<std::mutex> guard(stream_lock_);
  return DataConnectionLocked();
}

bool TQZ_NetworkDevice::AdoptLocked(const TTCPConnectionPtr& c) {
  const TTCPConnectionPtr current = link_ ? link_->Connection : TTCPConnectionPtr();
  if (current == c || (current && current->AcceptOrder() > c->AcceptOrder())) return false;
  // A connection whose close has been taken was handled once, as it ended.
  if (c->AcceptOrder() <= closed_order_) return false;
  // Its own marks, all clear: nothing asked of an earlier connection holds
  // for this one.
  auto link = std::make_shared<TDataLink>();
  link->Connection = c;
  link->Open = open_;
  link->Replaced = current;
  link_ = std::move(link);
  // A kept tail belongs to the connection it came on.
  FPendingData.clear();
  return true;
}

void TQZ_NetworkDevice::TakeLinkLocked() {
  if (!link_) return;
  closed_order_ = std::max(closed_order_, link_->Connection->AcceptOrder());
  link_.reset();
}

TTCPConnectionPtr TQZ_NetworkDevice::NewestDataConnection() {
  std::lock_guard<std::mutex> guard(server_lock_);
  return FServer && FServer->Active() ? NewestAccepted(*FServer) : TTCPConnectionPtr();
}

bool TQZ_NetworkDevice::DataCloseExpected() const {
  std::lock_guard<std::mutex> guard(stream_lock_);
  return link_ && link_->CloseExpected;
}

TQZ_NetworkDevice::TCloseMark TQZ_NetworkDevice::ExpectDataClose(const TTCPConnectionPtr& c) {
  std::lock_guard<std::mutex> guard(stream_lock_);
  TCloseMark mark;
  if (!link_ || (c && link_->Connection != c)) return mark;
  mark.Link = link_;
  mark.Before = link_->CloseExpected;
  link_->CloseExpected = true;
  return mark;
}

void TQZ_NetworkDevice::TakeBackDataClose(const TCloseMark& Mark) {
  if (!Mark.Link) return;
  std::lock_guard<std::mutex> guard(stream_lock_);
  Mark.Link->CloseExpected = Mark.Before;
}

TQZ_NetworkDevice::TOpenStatePtr TQZ_NetworkDevice::CurrentOpen() const {
  std::lock_guard<std::mutex> guard(stream_lock_);
  return open_;
}

void TQZ_NetworkDevice::EndOpenLocked(const TOpenStatePtr& open) {
  {
    std::lock_guard<std::mutex> send(open->SendLock);  // after a write under way
    open->Ended = true;
  }
  // Its feature query goes with it, so that the next open's query gets the
  // client.
  if (open->HoldsFeatureClient) FHardFeatureClient->Abort();
  EndHardFeatureWaitLocked(open);
}

void TQZ_NetworkDevice::LoseOpenLocked(const TOpenStatePtr& open) {
  std::lock_guard<std::mutex> send(open->SendLock);  // after a write under way
  open->Lost = true;
}

bool TQZ_NetworkDevice::SendForOpen(const TOpenStatePtr& open, TTCPClient& client,
                                    const std::string& bytes, bool EndedToo, uint64_t& Ticket) {
  std::lock_guard<std::mutex> send(open->SendLock);
  if (EndedToo ? !open->Holds() : open->Lost.load()) return false;
  WriteInOrder(client, bytes, Ticket);
  return true;
}

void TQZ_NetworkDevice::WriteInOrder(TTCPClient& client, const std::string& bytes,
                                     uint64_t& Ticket) {
  std::lock_guard<std::mutex> order(write_order_lock_);
  Ticket = ++request_tickets_;
  client.Write(bytes);
}

std::string TQZ_NetworkDevice::NotSentText(const TOpenState& open) const {
  return open.Lost ? "Data connection to " + FIP + " lost"
                   : "Connection to " + FDeviceName + " closed";
}

void TQZ_NetworkDevice::EndOpen() {
  std::lock_guard<std::mutex> guard(stream_lock_);
  EndOpenLocked(open_);
}

void TQZ_NetworkDevice::AskHardFeatureLocked() {
  // Readers driven without a server have no link: theirs is the current open.
  const TOpenStatePtr open = link_ ? link_->Open : open_;
  if (open->HardFeatureAsked || !open->Holds()) return;
  open->HardFeatureAsked = true;
  open->HardFeaturePending = true;
  StartReadHardFeature(open);
}

bool TQZ_NetworkDevice::HardFeaturePending() const {
  return CurrentOpen()->HardFeaturePending;
}

bool TQZ_NetworkDevice::IgnoreDataUntilStreamInterrupted() const {
  return CurrentOpen()->IgnoreData;
}

bool TQZ_NetworkDevice::ReadConnectedUsers() const {
  return CurrentOpen()->ReadConnectedUsers;
}

bool TQZ_NetworkDevice::IgnoreFirstVersionCmd() const {
  return CurrentOpen()->IgnoreFirstVersionCmd;
}

void TQZ_NetworkDevice::AddMissingDisconnect(const std::string& Operation) {
  const uint8_t user = FSession.CFUserID;
  if (user == kNoUser) {
    // No slot known: no "CONNECT" could ever match the entry.
    LogErrorN(".AddMissingDisconnect: user slot unknown -> nothing recorded");
    return;
  }
  const std::string entry = MissingDisconnectEntry(user, server_port_);
  MissingDisconnectList().Add(FIP, entry);
  LogErrorN("." + Operation + " added missing disconnect " + entry);
}

bool TQZ_NetworkDevice::OnServerThread() const {
  return serving.device == this;
}

bool TQZ_NetworkDevice::BeginServerThreadRequest(TServerThreadRequest& Request, bool Lost,
                                                 bool& Taken) {
  std::lock_guard<std::mutex> guard(server_thread_requests_.Lock);
  Taken = false;
  if (server_thread_requests_.Ended) return false;
  Taken = device_disconnect_neccessary_.exchange(false);
  Request.Owes = Taken;
  if (Lost && server_thread_requests_.LossOwed) {
    server_thread_requests_.LossOwed = false;
    Request.Owes = true;
  }
  server_thread_requests_.Requests.push_back(&Request);
  return true;
}

void TQZ_NetworkDevice::EndServerThreadRequest(TServerThreadRequest& Request) {
  std::lock_guard<std::mutex> guard(server_thread_requests_.Lock);
  std::erase(server_thread_requests_.Requests, &Request);
}

bool TQZ_NetworkDevice::SendForServerThread(TServerThreadRequest& Request, TTCPClient& client,
                                            const std::string& bytes, uint64_t& Ticket) {
  std::lock_guard<std::mutex> guard(server_thread_requests_.Lock);
  if (Request.Ended) return false;
  WriteInOrder(client, bytes, Ticket);
  Request.Owes = false;
  return true;
}

void TQZ_NetworkDevice::OweLossDisconn() {
  std::lock_guard<std::mutex> guard(server_thread_requests_.Lock);
  // After a stop of this side its own "DISCONN" ends the session.
  if (!server_thread_requests_.Ended) server_thread_requests_.LossOwed = true;
}

bool TQZ_NetworkDevice::EndServerThreadRequests() {
  std::lock_guard<std::mutex> guard(server_thread_requests_.Lock);
  server_thread_requests_.Ended = true;
  bool owed = server_thread_requests_.LossOwed;
  server_thread_requests_.LossOwed = false;
  for (TServerThreadRequest* request : server_thread_requests_.Requests) {
    request->Ended = true;
    owed = owed || request->Owes;
    request->Owes = false;
    // Held by its request until it has left this list.
    if (request->Client != nullptr) request->Client->Abort();
  }
  return owed;
}

void TQZ_NetworkDevice::EndSessionRequests() {
  if (EndServerThreadRequests()) device_disconnect_neccessary_ = true;
  // An ended handler only stops the server and records the slot.
  const uint64_t start = GetTicks();
  while (server_thread_requests_.Handlers > 0 && TicksSince(start) < timeouts_.ThreadEndMs) {
    WaitDataConnection([this] { return server_thread_requests_.Handlers == 0; }, 10);
  }
}

void TQZ_NetworkDevice::LockServer(std::unique_lock<std::mutex>& guard) {
  if (CurrentWaitHook() == nullptr) {
    guard.lock();
    return;
  }
  while (!guard.try_lock()) {
    BreatheIfDue();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TQZ_NetworkDevice::FreeRetiredServers() {
  // Each free waits until the last event of its stopping thread has ended.
  retired_servers_.clear();
}

bool TQZ_NetworkDevice::StartServer() {
  std::unique_lock<std::mutex> guard(server_lock_, std::defer_lock);
  LockServer(guard);
  FreeRetiredServers();
  {
    // No thread of an earlier session runs a request any more: a stop has
    // ended them, and so has a close that kept the server.
    std::lock_guard<std::mutex> requests(server_thread_requests_.Lock);
    server_thread_requests_.Ended = false;
    server_thread_requests_.LossOwed = false;
  }
  if (FServer) return true;
  LogN(".StartServer");
  try {
    auto server = std::make_unique<TTCPServer>();
    TTCPServer* raw = server.get();
    // The execute event goes through the virtual table.
    server->SetOnExecute([this, raw](const TTCPConnectionPtr& c) {
      TServingScope scope(this, raw, c.get());
      ServerExecute(c);
    });
    server->SetOnConnect([this, raw](const TTCPConnectionPtr& c) {
      TServingScope scope(this, raw, c.get());
      ServerConnect(c);
    });
    server->SetOnDisconnect([this, raw](const TTCPConnectionPtr& c) {
      TServingScope scope(this, raw, c.get());
      ServerDisconnect(c);
    });
    server->SetOnAccept([this] { DataConnectionEvent(TDataEvent::Accept, nullptr); });
    // A forged data connection would feed the device's buffers.
    server->SetAllowedPeerIP(FIP);
    server->SetMaxConnections(kMaxDataConnections);
    // The device's newest data connection is its stream; the oldest is one
    // it has replaced.
    server->SetNewestWins(true);
    server->SetLogId(LogId);
    FServer = std::move(server);
    server_exists_ = true;
  } catch (const std::exception& e) {
    FResult.ErrorText = Blanked(e.what());
    FResult.LastResult = QZ_Err_CreateServerFailed;
    LogExceptionN(".StartServer.create failed: " + FResult.ErrorText.Get(), e);
    FServer.reset();
    server_exists_ = false;
    return false;
  }
  LogN(".StartServer.activate");
  try {
    if (server_port_ != 0) FServer->SetDefaultPort(server_port_);
    FServer->Activate();
    const uint16_t port = FServer->DefaultPort();
    if (server_port_ == 0) SetServerPort(port);
    server_active_ = true;
    LogN(" Server started on port: " + std::to_string(port) + " = 0x" + IntToHexDigits(port, 4));
  } catch (const std::exception& e) {
    FResult.ErrorText = Blanked(e.what());
    FResult.LastResult = QZ_Err_StartServerFailed;
    LogExceptionN(".StartServer.activate failed: " + FResult.ErrorText.Get(), e);
    FServer.reset();
    server_exists_ = false;
    return false;
  }
  return true;
}

bool TQZ_NetworkDevice::StopServer() {
  const bool from_event = serving.device == this;
  std::unique_lock<std::mutex> guard(server_lock_, std::defer_lock);
  if (from_event) {
    // The stop under way (or the start) may be joining this very thread.
    while (!guard.try_lock()) {
      if (server_stopping_) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } else {
    // What a server thread asks of the device now is for a connection that
    // is gone: the stop does not wait for its answer, and sends an owed
    // "DISCONN" that did not go out itself.
    if (EndServerThreadRequests()) device_disconnect_neccessary_ = true;
    LockServer(guard);
    FreeRetiredServers();
  }
  if (!FServer || !FServer->Active()) return true;
  server_stopping_ = true;
  bool result = true;
  LogN(".StopServer");
  const TTCPConnectionPtr data = DataConnection();
  const bool owed = device_disconnect_neccessary_ || (data && data->Connected());
  // Connections other than the one whose thread this is.
  auto others = [&] {
    size_t n = 0;
    for (const auto& c : FServer->Connections()) n += c.get() != serving.connection ? 1 : 0;
    return n;
  };
  try {
    StopData();
    if (owed) {
      // The device gets up to 200 ms to close its data connection.
      for (int i = 1; i <= 20 && others() > 0; ++i) {
        LogN(".StopServer: " + std::to_string(i) + ". Sleep 10 ms");
        WaitDataConnection([&] { return others() == 0; }, 10);
      }
    }
    const size_t left = others();
    if (left > 0) {
      LogErrorN(".StopServer: Server has still connections(" + std::to_string(left) +
                ") -> clear it");
      FServer->DisconnectAll();
    }
    FServer->Deactivate();
    server_active_ = false;
    {
      std::lock_guard<std::mutex> stream_guard(stream_lock_);
      TakeLinkLocked();
    }
    LogN(".StopServer: Server stopped: " + GetServerAddress());
  } catch (const std::exception& e) {
    FResult.ErrorText = Blanked(e.what());
    FResult.LastResult = QZ_Err_StopServerFailed;
    result = false;
    LogExceptionN(".StopServer failed:" + FResult.ErrorText.Get(), e);
  }
  try {
    FServer->SetOnExecute(nullptr);
    FServer->SetOnConnect(nullptr);
    FServer->SetOnDisconnect(nullptr);
    FServer->SetOnAccept(nullptr);
    if (from_event) {
      retired_servers_.push_back(std::move(FServer));
    } else {
      FServer.reset();
    }
  } catch (const std::exception& e) {
    LogExceptionN(".StopServer free FServer failed", e);
  }
  FServer.reset();
  server_exists_ = false;
  server_active_ = false;
  server_stopping_ = false;
  guard.unlock();
  NotifyDataConnection();
  return result;
}

void TQZ_NetworkDevice::ServerConnect(const TTCPConnectionPtr& AContext) {
  if (!server_exists_) {
    LogErrorN(".ServerConnect: FServer schon freigegeben");
    return;
  }
  DataConnectionEvent(TDataEvent::Connect, AContext);
  if (serving.server) {
    LogN(".ServerConnect: FServer.Contexts.Count=" +
         std::to_string(serving.server->ConnectionCount()));
  }
  LogN(".ServerConnect: " + Endpoints(*AContext));
  TTCPConnectionPtr old;
  {
    // The newest connection wins, by accept order: the connect event of an
    // older one may come late, and a newer one may have been made current
    // already by the close of the one it replaces.
    std::lock_guard<std::mutex> guard(stream_lock_);
    old = DataConnectionLocked();
    AdoptLocked(AContext);
    // Made current before this event: it replaced the one before it all the same.
    if (old == AContext && link_ && link_->Connection == AContext) old = link_->Replaced.lock();
  }
  if (old && old != AContext) LogErrorN(".ServerConnect: another DeviceDataConnection");
  LogN(".ServerConnect: set ReadTimeout " + std::to_string(kDataReadTimeoutMs) + "ms");
  AContext->SetReadTimeout(kDataReadTimeoutMs);
  NotifyDataConnection();
}

void TQZ_NetworkDevice::ServerDisconnect(const TTCPConnectionPtr& AContext) {
  if (!server_exists_) {
    LogErrorN(".ServerDisconnect: FServer schon freigegeben");
    return;
  }
  const size_t count = serving.server ? serving.server->ConnectionCount() : 0;
  if (count > 1) LogErrorN(".ServerDisconnect: FServer.Contexts.Count=" + std::to_string(count));
  if (AContext->HasSocket()) {
    LogN(".ServerDisconnect: " + Endpoints(*AContext));
  } else {
    LogN(".ServerDisconnect, Socket=nil");
  }
  // A device that replaces its data connection closes the old one at once:
  // that close may come before the new connection's connect event, even
  // before its accept. A connection accepted after this one is the current
  // one whatever event has run, and this close is a replaced one's.
  const TTCPConnectionPtr newest = serving.server ? NewestAccepted(*serving.server) : nullptr;
  DataConnectionEvent(TDataEvent::Disconnect, AContext);
  // Whether the connection is the current one, and which close it is, is one
  // step with taking it: a replacement or a close of this side in between
  // would otherwise meet the marks of another connection.
  enum class TClose { NotCurrent, Tested, Unexpected, Expected };
  TClose kind = TClose::NotCurrent;
  {
    std::lock_guard<std::mutex> guard(stream_lock_);
    if (newest && newest != AContext && AdoptLocked(newest)) {
      LogErrorN(".ServerDisconnect: a newer DeviceDataConnection replaces it");
    }
    if (link_ && link_->Connection == AContext) {
      // The close is judged by the marks of this connection's own link, which
      // goes with it.
      const TDataLinkPtr link = link_;
      TakeLinkLocked();
      DataConnectionTaken(AContext);
      // Nothing more of this stream will be taken apart; counted bytes would
      // keep the receive time-out, and with it the recovery, from ever firing.
      FUnprocessedBytes = 0;
      if (link->TestClose) {
        kind = TClose::Tested;
      } else if (!link->CloseExpected) {
        kind = TClose::Unexpected;
        OweLossDisconn();
      } else {
        kind = TClose::Expected;
      }
      // An open that still runs for this connection fails.
      if (kind != TClose::Expected) LoseOpenLocked(link->Open);
      // No answer can come on it any more; a lost one ends its open.
      if (link->Open == open_) {
        if (kind != TClose::Expected) {
          EndOpenLocked(open_);
        } else if (open_->HardFeaturePending) {
          EndHardFeatureWaitLocked(open_);
        }
      }
    }
  }
  if (kind == TClose::NotCurrent) {
    LogErrorN(".ServerDisconnect: not DeviceDataConnection!");
    NotifyDataConnection();
    return;
  }
  LogN(".ServerDisconnect: DeviceDataConnection");
  if (kind == TClose::Tested) {
    test_close_came_ = true;
    LogErrorN(".ServerDisconnect after FTestCloseDataConnection");
    StopServer();
    FSession.PortIsOpened = false;
    FResult.LastResult = QZ_Err_Disconnected;
    LogErrorN(".ServerDisconnect -> QZ_Err_Disconnected");
  } else if (kind == TClose::Unexpected) {
    DataConnectionLost("ServerDisconnect");
  }
  NotifyDataConnection();
}

void TQZ_NetworkDevice::DataConnectionLost(const std::string& Operation) {
  const bool counted = OnServerThread();
  if (counted) ++server_thread_requests_.Handlers;
  const std::string name = "." + Operation;
  LogErrorN(name + ": unexpected -> StopData");
  StopData(true);
  LogErrorN(name + ": unexpected -> StopServer");
  StopServer();
  FSession.PortIsOpened = false;
  FResult.LastResult = QZ_Err_Disconnected;
  LogErrorN(name + " -> QZ_Err_Disconnected");
  AddMissingDisconnect(Operation);
  if (counted) {
    --server_thread_requests_.Handlers;
    NotifyDataConnection();
  }
}

void TQZ_NetworkDevice::ServerExecute(const TTCPConnectionPtr& AContext) {
  if (!server_exists_) {
    LogErrorN(".ServerExecute: FServer schon freigegeben");
    AContext->Disconnect();  // else the server calls again and again
    return;
  }
  if (FFirstReceive) InitStatistics();
  std::string Data;
  try {
    Data = IdBytesToString(AContext->ReadAvailable());
  } catch (const EIdConnClosedGracefully& e) {
    LogN(".ServerExecute ignore Exception in ReadBytes: " + std::string(e.what()));
    return;
  } catch (const EIdClosedSocket& e) {
    // This side ended the connection while the read waited.
    LogError(LogId, "NetworkDevice.ServerExecute ignore Exception: " + std::string(e.what()));
    return;
  } catch (const EIdSocketError& e) {
    if (e.LastError() == 104) {
      LogN(".ServerExecute ignore Exception in ReadBytes: " + std::string(e.what()));
      return;
    }
    FResult.ErrorText = FName + ".ServerExecute read failed: " + Blanked(e.what());
    LogException(LogId, FResult.ErrorText.Get(), e);
    return;
  } catch (const std::exception& e) {
    FResult.ErrorText = FName + ".ServerExecute read failed: " + Blanked(e.what());
    LogException(LogId, FResult.ErrorText.Get(), e);
    return;
  }
  // Whether this is the current connection is decided under the lock that
  // a replacement takes too: a replaced connection's data never meet the
  // stream state of the one after it.
  std::lock_guard<std::mutex> guard(stream_lock_);
  if (!IsCurrentDataConnection(AContext)) {
    // A replaced connection that goes on sending: only the newest one feeds
    // the device.
    if (!Data.empty()) {
      LogErrorN(".ServerExecute: data of a replaced connection dropped, len=" +
                std::to_string(Data.size()));
    }
    return;
  }
  FUnprocessedBytes = static_cast<int32_t>(Data.size());
  AddBytesReceived(Data.size());
  if (Identity().LowLevelLog) LogN(".ServerExecute: received len=" + std::to_string(Data.size()));
  LogStream("received len=" + std::to_string(Data.size()));
  if (!Data.empty()) open_->SilenceReported = false;
  const uint64_t last = FLastReceiveTime;
  if (Data.empty() && FSession.ResetCmdSent &&
      (last == 0 || TicksSince(last) <= kReceiveTimeoutMs)) {
    LogErrorN(".ServerExecute: device resetted");
    // The next receive-time-out check finds the time-out passed at once. Once
    // it has passed, it stays so until data come: moving the mark again at
    // every empty receive would make each second a silence of its own.
    const uint64_t now = GetTicks();
    FLastReceiveTime = now > kReceiveTimeoutMs + 1 ? now - kReceiveTimeoutMs - 1 : 1;
  }
  // A kept tail alone is no fresh data: it is taken apart again only with
  // new bytes, and it never counts as unprocessed (else a device that stops
  // part-way through a block would never be seen as silent).
  if (Data.empty()) {
    FUnprocessedBytes = 0;
    return;
  }
  if (!FPendingData.empty()) {
    Data = FPendingData + Data;
    FUnprocessedBytes = static_cast<int32_t>(Data.size());
    FPendingData.clear();
    if (Identity().LowLevelLog) {
      LogN(".ServerExecute: prepend remaining data, total length=" + std::to_string(Data.size()));
    }
  }
  try {
    if (FReported.PeerType == peerUnknown) {
      // Bytes in front of the first recognisable block or report go one at a
      // time; the check needs no more than one header.
      size_t skip = 0;
      for (; skip < Data.size(); ++skip) {
        CheckPeer(Data.substr(skip, kCDCHeaderSize));
        if (FReported.PeerType != peerUnknown) break;
      }
      if (skip > 0) {
        Data.erase(0, skip);
        FUnprocessedBytes -= static_cast<int32_t>(skip);
      }
    }
    // An open of a peer known from an earlier open asks for its features anew.
    if (FReported.PeerType == peerESP) AskHardFeatureLocked();
    if (FReported.PeerType == peerColdfire) {
      ServerExecute_CDC(std::move(Data));
    } else if (FReported.PeerType == peerESP) {
      ServerExecute_ESP(std::move(Data));
    }
  } catch (const EIdSocketError& e) {
    FResult.ErrorText = "NetworkDevice.ServerExecute.SocketException: " + Blanked(e.what());
    if (e.LastError() == 104) AContext->Disconnect();
    FResult.LastResult = QZ_Err_ReceiveServerFailed;
    LogException(LogId, FResult.ErrorText.Get(), e);
  } catch (const EIdConnClosedGracefully& e) {
    LogN(".ServerExecute ignore Exception: " + std::string(e.what()));
  } catch (const EIdClosedSocket& e) {
    LogError(LogId, "NetworkDevice.ServerExecute ignore Exception: " + std::string(e.what()));
  } catch (const std::exception& e) {
    std::string text = "NetworkDevice.ServerExecute.Exception(" + ExceptionClassName(e) +
                       "): " + Blanked(e.what());
    if (AContext->HasSocket()) text += ", Socket=" + BindingToString(AContext.get());
    FResult.ErrorText = text;
    FResult.LastResult = QZ_Err_ReceiveServerFailed;
    LogException(LogId, text, e);
  }
  // All is taken apart now or kept as the tail.
  FUnprocessedBytes = 0;
}

void TQZ_NetworkDevice::CheckPeer(const std::string& Data) {
  TCDCHeaderBlock header;
  TTransmitReport report;
  if (ParseCDCHeader(Data, header) == 0) {
    FReported.PeerType = peerColdfire;
    if (Identity().LowLevelLog) LogN(".CheckPeer: Coldfire");
    LogStream(std::string(TCDCHeaderBlock::kHexHeading));
  } else if (report.FromString(Data, true)) {
    FReported.PeerType = peerESP;
    if (Identity().LowLevelLog) LogN(".CheckPeer: ESP");
    LogStream(std::string(TTransmitReport::kLogLineHeading));
    open_->IgnoreFirstVersionCmd = true;
    ReceiveBuffer->SetNoEOL();
    AskHardFeatureLocked();
  } else {
    if (Identity().LowLevelLog) LogN(".CheckPeer: unknown=" + StringToHex(Data.substr(0, 32)));
    open_->IgnoreFirstVersionCmd = false;
    return;
  }
  GetDeviceInfo();
}
