#include "coins/coin_driver.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "config/config.h"
#include "core/text.h"
#include "log/log.h"

namespace txg::coins {
namespace {

// A query's node call outlives the front end's 20-second wait for its
// reply by a little at most, so that requests given up on do not pile up
// workers waiting on a node that does not answer.
constexpr std::chrono::seconds kQueryCallTimeout{25};

rpc::Options ClientOptions(const CoinParams& params) {
  rpc::Options options;
  options.close_connection = params.close_connection;
  options.out_of_range_port = params.out_of_range_port;
  options.print_response_data = params.texts.print_response_data;
  return options;
}

rpc::Client MakeClient(const CoinParams& params) {
  rpc::Settings defaults;
  defaults.port = params.default_port;
  return rpc::Client(defaults, ClientOptions(params));
}

// Node error codes that mean there is no wallet to report: such a node is
// ready to be mirrored all the same.
bool MeansNoWallet(int64_t code) {
  return code == -18 || code == -19 || code == -32601;
}

query::Options QueryOptions(const CoinParams& params, const CoinConfig& config) {
  const CoinTexts& t = params.texts;
  query::Options options;
  options.coin_name = params.name;
  options.height_node_failure_code = params.height_node_failure_code;
  options.mirrored_height_error_msg = t.mirrored_height_error_msg;
  options.mirrored_height_error_log = t.mirrored_height_error_log;
  options.mirrored_height_debug_log = t.mirrored_height_debug_log;
  options.height_read_error_label = t.sync.db_get_label;
  options.print_height_record = t.print_height_in_block_query;
  if (config.NodeCallsInFlight > 0)
    options.node_calls_in_flight = static_cast<size_t>(config.NodeCallsInFlight);
  return options;
}

}  // namespace

Result<CoinConfig> LoadCoinConfig(const CoinParams& params) {
  CoinConfig c;
  config::TomlTable schema{{
      {"Title", &c.Title},
      {"walletinfo", config::TomlTable{{{"WalletKey", &c.WalletKey}}}},
      {"limit", config::TomlTable{{{"Fee", &c.Fee}}}},
      {params.rpc.table, config::TomlTable{{{params.rpc.user, &c.Rpcuser},
                                            {params.rpc.password, &c.Rpcpassword},
                                            {params.rpc.host, &c.Rpchost},
                                            {params.rpc.port, &c.Rpcport}}}},
      {"db", config::TomlTable{{{"DbPath", &c.DbPath},
                                {"BlockCacheMiB", &c.BlockCacheMiB},
                                {"WriteBufferMiB", &c.WriteBufferMiB},
                                {"ReadAhead", &c.ReadAhead},
                                {"Compress", &c.Compress}}}},
      {"sleeptime", config::TomlTable{{{"Blockinterval", &c.Blockinterval},
                                       {"Transferinterval", &c.Transferinterval}}}},
      {"sync", config::TomlTable{{{"FetchMode", &c.FetchMode},
                                  {"FetchConcurrency", &c.FetchConcurrency},
                                  {"BlocksAhead", &c.BlocksAhead},
                                  {"MaxReorgDepth", &c.MaxReorgDepth},
                                  {"Console", &c.Console},
                                  {"OutputCacheMiB", &c.OutputCacheMiB}}}},
      {"query", config::TomlTable{{{"NodeCallsInFlight", &c.NodeCallsInFlight}}}},
      {"outputs", config::TomlTable{{{"Enabled", &c.OutputsEnabled}}}},
      {"mempool", config::TomlTable{{{"Interval", &c.MempoolInterval},
                                     {"MaxMiB", &c.MempoolMaxMiB},
                                     {"FetchConcurrency", &c.MempoolFetchConcurrency}}}},
  }};
  Status loaded = config::DecodeTomlFile(params.config_path, schema);
  if (!loaded.ok()) return loaded;
  return c;
}

std::string DumpCoinConfig(const CoinParams& p, const CoinConfig& c) {
  return fmt::format(
      "{{Title:{} WalletInfo:{{WalletKey:{}}} Limit:{{Fee:{}}} {}:{{{}:{} {}:{} {}:{} {}:{}}} "
      "Db:{{DbPath:{}}} "
      "Sleeptime:{{Blockinterval:{} Transferinterval:{}}}}}",
      c.Title, text::kSecretMask, c.Fee, p.rpc.record, p.rpc.user, c.Rpcuser, p.rpc.password,
      text::kSecretMask, p.rpc.host, c.Rpchost, p.rpc.port, c.Rpcport, c.DbPath, c.Blockinterval,
      c.Transferinterval);
}

Result<collector::Options> SyncOptions(const CoinParams& params, const CoinConfig& config) {
  collector::Options options;
  options.console = params.texts.sync;
  if (config.FetchMode == "block") {
    options.fetch_mode = collector::FetchMode::kBlock;
  } else if (!config.FetchMode.empty() && config.FetchMode != "transaction") {
    return Status::Error(
        fmt::format("sync FetchMode {} is not one of \"transaction\" and \"block\"",
                    text::QuoteForMessage(config.FetchMode)));
  }
  if (config.FetchConcurrency > 0)
    options.fetch_concurrency = static_cast<size_t>(config.FetchConcurrency);
  if (config.BlocksAhead > 0) options.blocks_ahead = static_cast<size_t>(config.BlocksAhead);
  if (config.MaxReorgDepth > 0)
    options.max_reorg_depth = static_cast<uint64_t>(config.MaxReorgDepth);
  if (config.OutputCacheMiB > 0)
    options.output_cache_bytes = static_cast<size_t>(config.OutputCacheMiB) << 20;
  if (config.Console == "quiet") {
    options.quiet = true;
  } else if (!config.Console.empty() && config.Console != "all") {
    return Status::Error(fmt::format("sync Console {} is not one of \"all\" and \"quiet\"",
                                     text::QuoteForMessage(config.Console)));
  }
  return options;
}

CoinDriver::CoinDriver(const CoinParams& params)
    : params_(params),
      client_(MakeClient(params)),
      node_(client_,
            node::RecordShape{params.block_has_stripped_size, params.wallet_has_hd_master_key}) {}

CoinDriver::~CoinDriver() = default;

bool CoinDriver::initconfig() {
  auto loaded = LoadCoinConfig(params_);
  if (!loaded.ok()) {
    log::Print(loaded.error());
    return false;
  }
  config_ = std::move(loaded).value();
  log::Print(DumpCoinConfig(params_, config_));
  auto sync = SyncOptions(params_, config_);
  if (!sync.ok()) {
    log::Print(sync.error());
    return false;
  }
  log::Print(fmt::format("sync config: FetchMode:{} FetchConcurrency:{} BlocksAhead:{}",
                         sync->fetch_mode == collector::FetchMode::kBlock ? "block" : "transaction",
                         sync->fetch_concurrency, sync->blocks_ahead));
  if (config_.Blockinterval <= 0) {
    LOG("WARN",
        "{}: Blockinterval is not set: synchronisation passes run one after another without a "
        "pause",
        params_.config_path);
  }
  if (config_.DbPath.empty()) {
    log::Print(fmt::format("DbPath is not set in {}: the {} index has no directory",
                           params_.config_path, params_.name));
    return false;
  }
  (void)client_.InitRpcConfig(config_.Rpcuser, config_.Rpcpassword, config_.Rpchost,
                              config_.Rpcport);
  rpc::Options query_options = ClientOptions(params_);
  query_options.exchange_timeout = kQueryCallTimeout;
  query_client_ = std::make_unique<rpc::Client>(client_.settings(), query_options);
  query_node_ = std::make_unique<node::NodeApi>(*query_client_, node_.shape());
  error_table_ = query::DriverErrorTable();
  // A store that cannot be opened is reported on the console; the driver
  // still starts and its operations answer with "index store is not open".
  store::Options store_options;
  if (config_.BlockCacheMiB > 0)
    store_options.block_cache_bytes = static_cast<size_t>(config_.BlockCacheMiB) << 20;
  if (config_.WriteBufferMiB > 0)
    store_options.write_buffer_bytes = static_cast<size_t>(config_.WriteBufferMiB) << 20;
  store_options.read_ahead = config_.ReadAhead;
  store_options.compress = config_.Compress;
  (void)index_.InitGoleveldb(config_.DbPath, params_.db_dir_name, params_.texts.db_open_label,
                             store_options);
  index_dir_ = store::StoreDirectory(config_.DbPath, params_.db_dir_name);
  if (config_.OutputsEnabled) {
    // Beside the index: "<index directory>-outputs". A failure to open it
    // leaves the coin without it: the index is mirrored as before and the
    // outputs routes answer that the store is not open.
    outputs_dir_ = index_dir_ + "-outputs";
    outputs::OutputsIndex::Options outputs_options;
    // A quarter of the index's table in memory and half its cache: its
    // entries are small, and the coin's memory stays about as it was.
    outputs_options.store = store_options;
    outputs_options.store.write_buffer_bytes = store_options.write_buffer_bytes / 4;
    outputs_options.store.block_cache_bytes = store_options.block_cache_bytes / 2;
    outputs_options.undo_depth = sync->max_reorg_depth + 1;
    // A block's reads of the outputs it spends and of its addresses' totals
    // on a few threads at once: they are most of the time a block takes it.
    outputs_options.read_threads = 4;
    auto outputs = std::make_unique<outputs::OutputsIndex>();
    Status opened = outputs->Open(outputs_dir_, outputs_options);
    if (opened.ok()) {
      outputs_ = std::move(outputs);
      sync->outputs = outputs_.get();
    } else {
      LOG("ERROR", "outputs index {}: {}", outputs_dir_, opened.message());
    }
  }
  sync->events = events_;
  collector_ = std::make_unique<collector::Collector>(node_, index_, *sync);
  queries_ = std::make_unique<query::Queries>(QueryOptions(params_, config_), error_table_,
                                              *query_node_, index_);
  outputs_queries_ = std::make_unique<query::OutputsQueries>(params_.name, outputs_.get());
  if (config_.MempoolInterval > 0) {
    // The view writes nothing to the console: what it meets goes to /health.
    rpc::Options view_options = ClientOptions(params_);
    view_options.print_response_data = false;
    view_options.exchange_timeout = kQueryCallTimeout;
    view_options.info_log = [](std::string_view) {};
    mempool_client_ = std::make_unique<rpc::Client>(client_.settings(), view_options);
    mempool_node_ =
        std::make_unique<node::NodeApi>(*mempool_client_, node_.shape(), [](std::string_view) {});
    mempool::Options view;
    view.interval = std::chrono::seconds(config_.MempoolInterval);
    view.max_bytes = config_.MempoolMaxMiB > 0 ? static_cast<size_t>(config_.MempoolMaxMiB) << 20
                                               : config::MiB(config::kMempoolMaxMiB);
    if (config_.MempoolFetchConcurrency > 0)
      view.fetch_concurrency = static_cast<size_t>(config_.MempoolFetchConcurrency);
    view.events = mempool_events_;
    mempool_ = std::make_unique<mempool::View>(*mempool_node_, *mempool_client_, index_, view);
    queries_->SetMempool(mempool_.get());
    outputs_queries_->SetMempool(mempool_.get());
  }
  return true;
}

bool CoinDriver::InitDriver() {
  if (started_) return true;
  if (!initconfig()) return false;
  // The first line of the synchronisation thread names its first step.
  auto ready = [this, first = true]() mutable {
    if (first) log::Print("WalletInfo:");
    first = false;
    return NodeReady();
  };
  collector_->Start(std::move(ready),
                    std::chrono::seconds(std::max<int64_t>(0, config_.Blockinterval)));
  if (mempool_) mempool_->Start();
  started_ = true;
  return true;
}

// The pass is told to stop before its node calls are cancelled, so that
// their failure ends it quietly.
void CoinDriver::Stop() {
  if (mempool_) mempool_->Stop();
  if (collector_) collector_->RequestStop();
  client_.Cancel();
  EndNodeCalls();
  if (collector_) collector_->Stop();
}

void CoinDriver::EndNodeCalls() {
  if (query_client_) query_client_->Cancel();
}

driver::SyncHealth CoinDriver::Health() const {
  if (!collector_) return {};
  driver::SyncHealth health = collector_->Health();
  health.node_failures = node_.Failures();
  for (const node::NodeApi* other : {query_node_.get(), mempool_node_.get()}) {
    if (other == nullptr) continue;
    for (const auto& [method, count] : other->Failures()) health.node_failures[method] += count;
  }
  if (!index_.is_open() && health.state != driver::SyncState::kStopped) {
    health.state = driver::SyncState::kStopped;
    health.reason = "the index could not be opened";
    if (std::string error = index_.open_error(); !error.empty()) health.reason += ": " + error;
  }
  std::error_code ec;
  uint64_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(index_dir_, ec)) {
    if (entry.is_regular_file(ec)) bytes += entry.file_size(ec);
  }
  if (!ec) health.index_bytes = bytes;
  if (outputs_) health.outputs_height = outputs_->tip().height;
  if (mempool_) health.mempool = mempool_->Stats();
  return health;
}

bool CoinDriver::NodeReady() {
  std::optional<int64_t> node_error;
  auto wallet = node_.WalletInfo(&node_error);
  if (wallet.ok()) {
    LOG("DEBUG", "WalletInfo resp:{}", *wallet);
    return true;
  }
  LOG("ERROR", "WalletInfo error:{}", wallet.error());
  // Nodes without a (single) loaded wallet answer this way for good; the
  // wallet information is not needed to mirror the chain.
  return node_error && MeansNoWallet(*node_error);
}

driver::QueryResult CoinDriver::QueryBlockHeight(const json::Value& request) {
  return queries_->QueryBlockHeight(request);
}
driver::QueryResult CoinDriver::QueryBlockInfo(const json::Value&) {
  return std::string();
}
driver::QueryResult CoinDriver::QueryByAddress(const json::Value& request) {
  if (queries_->WantsMempool(request)) return queries_->QueryByAddressUnconfirmed(request);
  return queries_->QueryByAddress(request);
}
driver::QueryResult CoinDriver::QueryByBlockId(const json::Value& request) {
  return queries_->QueryByBlockId(request);
}
driver::QueryResult CoinDriver::QueryByTransId(const json::Value& request) {
  if (queries_->WantsMempool(request)) return queries_->QueryByTransIdUnconfirmed(request);
  return queries_->QueryByTransId(request);
}
driver::QueryResult CoinDriver::QueryTransInfo(const json::Value&) {
  return std::string();
}
driver::QueryResult CoinDriver::QueryMempool(const json::Value& request) {
  return queries_->QueryMempool(request);
}

driver::QueryResult CoinDriver::QueryBalance(const json::Value& request) {
  return outputs_queries_->QueryBalance(request);
}
driver::QueryResult CoinDriver::QueryUtxo(const json::Value& request) {
  return outputs_queries_->QueryUtxo(request);
}
driver::QueryResult CoinDriver::QueryOutspend(const json::Value& request) {
  return outputs_queries_->QueryOutspend(request);
}

std::optional<driver::QueryResult> CoinDriver::QueryBlockInfoWithin(const json::Value& request,
                                                                    const driver::QuickBudget&) {
  return QueryBlockInfo(request);
}
std::optional<driver::QueryResult> CoinDriver::QueryByAddressWithin(
    const json::Value& request, const driver::QuickBudget& budget) {
  if (queries_->WantsMempool(request)) return std::nullopt;
  return queries_->QueryByAddressWithin(request, budget.index_entries);
}
std::optional<driver::QueryResult> CoinDriver::QueryByBlockIdWithin(
    const json::Value& request, const driver::QuickBudget& budget) {
  return queries_->QueryByBlockIdWithin(request, budget.record_bytes);
}
std::optional<driver::QueryResult> CoinDriver::QueryByTransIdWithin(
    const json::Value& request, const driver::QuickBudget& budget) {
  if (queries_->WantsMempool(request)) return std::nullopt;
  return queries_->QueryByTransIdWithin(request, budget.record_bytes);
}
std::optional<driver::QueryResult> CoinDriver::QueryTransInfoWithin(const json::Value& request,
                                                                    const driver::QuickBudget&) {
  return QueryTransInfo(request);
}
std::optional<driver::QueryResult> CoinDriver::QueryBalanceWithin(const json::Value& request,
                                                                  const driver::QuickBudget&) {
  return QueryBalance(request);
}
std::optional<driver::QueryResult> CoinDriver::QueryOutspendWithin(const json::Value& request,
                                                                   const driver::QuickBudget&) {
  return QueryOutspend(request);
}
// A page reads at most its limit of entries and one more.
std::optional<driver::QueryResult> CoinDriver::QueryUtxoWithin(const json::Value& request,
                                                               const driver::QuickBudget& budget) {
  const json::Value* limit = request.Find("limit");
  const uint64_t entries =
      (limit != nullptr ? limit->AsUint64() : std::nullopt).value_or(query::kDefaultPageLimit);
  if (entries >= budget.index_entries) return std::nullopt;
  return QueryUtxo(request);
}

std::optional<driver::QueryResult> CoinDriver::QueryMempoolWithin(
    const json::Value& request, const driver::QuickBudget& budget) {
  return queries_->QueryMempoolWithin(request, budget.index_entries);
}

}  // namespace txg::coins
