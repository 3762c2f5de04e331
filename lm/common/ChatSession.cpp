/*
 * Runs conversation turns on threads of their own and puts them in sequence through one lock
 * around the session's Cache value. The response methods lead into streamMap, which copies the
 * settings, starts a thread and returns a stream at once; that thread takes the lock and calls
 * runTurn, which generates in rounds until no tool call is left to dispatch. The Cache value
 * changes from Empty or a message history to KV caches in the first turn, and clear sets it back
 * to Empty. clear, synchronize and saveCache take the same lock, so they wait for a turn in
 * progress.
 */
#include "lm/common/ChatSession.h"

#include <set>
#include <thread>

#include "lm/common/PromptCache.h"
#include "lm/common/UserInputProcessor.h"

namespace lm {

ChatSessionError ChatSessionError::noCacheAvailable() {
  return ChatSessionError("No KV cache is available. Call respond() or streamResponse() before saveCache(to:).");
}

ChatSession::ChatSession(std::shared_ptr<ModelContainer> model, std::optional<std::string> instructions,
                         GenerateParameters generateParameters, UserInput::Processing processing,
                         std::optional<DynamicDictionary> additionalContext,
                         std::optional<std::vector<DynamicDictionary>> tools, ToolDispatch toolDispatch)
    : ChatSession(std::move(model), std::move(instructions), Cache(Empty{}), generateParameters, processing,
                  std::move(additionalContext), std::move(tools), std::move(toolDispatch)) {}

ChatSession::ChatSession(ModelContext context, std::optional<std::string> instructions,
                         GenerateParameters generateParameters, UserInput::Processing processing,
                         std::optional<DynamicDictionary> additionalContext,
                         std::optional<std::vector<DynamicDictionary>> tools, ToolDispatch toolDispatch)
    : ChatSession(std::make_shared<ModelContainer>(std::move(context)), std::move(instructions), Cache(Empty{}),
                  generateParameters, processing, std::move(additionalContext), std::move(tools),
                  std::move(toolDispatch)) {}

// The other constructors delegate here. The state sits behind a shared pointer together with its
// lock, because a turn's thread holds on to both and may outlive the session object.
ChatSession::ChatSession(std::shared_ptr<ModelContainer> model, std::optional<std::string> instructions,
                         Cache initialState, GenerateParameters generateParameters, UserInput::Processing processing,
                         std::optional<DynamicDictionary> additionalContext,
                         std::optional<std::vector<DynamicDictionary>> tools, ToolDispatch toolDispatch)
    : instructions(std::move(instructions)), processing(processing), generateParameters(generateParameters),
      additionalContext(std::move(additionalContext)), tools(std::move(tools)), toolDispatch(std::move(toolDispatch)),
      model_(std::move(model)), cache_(std::make_shared<SerialAccessContainer<Cache>>(std::move(initialState))) {}

ChatSession::ChatSession(ModelContext context, std::optional<std::string> instructions, Cache initialState,
                         GenerateParameters generateParameters, UserInput::Processing processing,
                         std::optional<DynamicDictionary> additionalContext,
                         std::optional<std::vector<DynamicDictionary>> tools, ToolDispatch toolDispatch)
    : ChatSession(std::make_shared<ModelContainer>(std::move(context)), std::move(instructions),
                  std::move(initialState), generateParameters, processing, std::move(additionalContext),
                  std::move(tools), std::move(toolDispatch)) {}

namespace {

// What a turn copies from the session when it is requested.
struct TurnSettings {
  std::optional<std::string> instructions;
  GenerateParameters parameters;
  UserInput::Processing processing;
  std::optional<std::vector<DynamicDictionary>> tools;
  std::optional<DynamicDictionary> additionalContext;
  ChatSession::ToolDispatch toolDispatch;
};

// Without tools the set is empty, so runTurn dispatches nothing even when a dispatcher is set.
std::set<std::string> declaredToolNames(const std::optional<std::vector<DynamicDictionary>>& tools) {
  std::set<std::string> names;
  if (tools) {
    for (const auto& schema : *tools) names.insert(toolName(schema));
  }
  return names;
}

// Runs one turn, with the caller holding the lock on state throughout. Each pass of the loop is
// one generation round; a round that collected tool calls is followed by another whose input is
// their results. Exceptions pass through to streamMap, which hands them to the stream.
template <class T>
void runTurn(ModelContainer& container, ChatSession::Cache& state, const TurnSettings& s, Chat::Message message,
             const std::function<std::optional<T>(const Generation&)>& transform, StreamProducer<T>& out,
             const tasks::CancellationToken& turn) {
  auto processor = container.processor();
  auto tokenizer = container.tokenizer();
  auto configuration = container.configuration();
  auto model = container.perform([](ModelContext& c) { return c.model; });

  std::vector<Chat::Message> messages;
  // The system message must come before any history. Instructions, two history messages and a new
  // one give four messages; with kept caches the same call gives two, the instructions and the new
  // message.
  if (s.instructions) messages.push_back(Chat::Message::system(*s.instructions));
  KVCacheList caches;
  if (auto* kept = std::get_if<KVCacheList>(&state)) {
    caches = *kept;
  } else {
    caches = model->newCache(s.parameters);
    if (auto* history = std::get_if<std::vector<Chat::Message>>(&state)) {
      messages.insert(messages.end(), history->begin(), history->end());
    }
    // The history now sits in messages, so replacing it here keeps the next turn from rendering it
    // a second time.
    state = caches;
  }
  messages.push_back(std::move(message));
  UserInput input = UserInput::fromChat(std::move(messages), s.processing, s.tools, s.additionalContext);
  const std::set<std::string> declared = declaredToolNames(s.tools);

  while (true) {
    LMInput prepared = processor->prepare(input);
    auto iterator = std::make_unique<TokenIterator>(prepared, model, caches, s.parameters);
    auto [generation, task] = generateTask(static_cast<std::int64_t>(prepared.text.tokens.size()), configuration,
                                           tokenizer, std::move(iterator));
    std::vector<ToolCall> pending;
    {
      // A cancelled turn ends the generation stream, which cancels the generation task.
      tasks::CancellationRegistration onCancel(turn, [&generation = generation] { generation.cancel(); });
      while (auto event = generation.next()) {
        // A call is held back only when a dispatcher exists and the name is declared. With only
        // "search" declared, a call to "search" goes to pending, while one to "delete" goes on to
        // transform like any other event.
        if (auto call = event->toolCall(); call && s.toolDispatch && declared.count(call->function.name) != 0) {
          pending.push_back(*call);
          continue;
        }
        // An event for which transform returns nothing is dropped without ending the round.
        if (auto element = transform(*event)) {
          // A refused yield means the consumer takes no more, so generation is stopped instead of
          // running on unread.
          if (!out.yield(std::move(*element))) {
            generation.cancel();
            break;
          }
        }
      }
    }
    // The next round gives the same caches to a new iterator, and the lock on them is released
    // after the last round, so the task must have ended before either happens.
    task.wait();
    // A cancelled turn leaves here too, so calls it had already collected are not run.
    if (!s.toolDispatch || pending.empty() || turn.isCancelled()) return;
    std::vector<Chat::Message> results;
    // Calls run one by one in the order the model made them, while this turn still holds the
    // session lock. A dispatcher must not call respond on the same session: it would wait for a
    // turn that cannot start until this one ends.
    for (const auto& call : pending) results.push_back(Chat::Message::tool(s.toolDispatch(call)));
    // Only the results are rendered besides the tools and context; the earlier messages were
    // already processed into the caches.
    input = UserInput::fromChat(std::move(results), s.processing, s.tools, s.additionalContext);
  }
}

}  // namespace

// Starts a turn and returns before it has run. T is what the consumer receives, and transform
// picks or converts it from each generation event.
template <class T>
GenerationStream<T> ChatSession::streamMap(Chat::Message message,
                                           std::function<std::optional<T>(const Generation&)> transform) {
  tasks::CancellationSource turn;
  auto [stream, producer] = makeGenerationStream<T>(turn);
  // Copied on the caller's thread, so changing the session's public fields afterwards affects
  // later turns only.
  TurnSettings settings{instructions, generateParameters, processing, tools, additionalContext, toolDispatch};
  auto box = std::make_shared<SendableBox<Chat::Message>>(std::move(message));
  // The lambda owns copies of the shared pointers and settings and never uses this, which lets the
  // detached thread finish after the session is destroyed.
  std::thread([container = model_, cache = cache_, settings = std::move(settings), box, transform = std::move(transform),
               producer = std::move(producer), turn]() mutable {
    const tasks::CancellationToken token = turn.token();
    tasks::CancellationScope scope(token);
    try {
      cache->update([&](Cache& state) {
        runTurn<T>(*container, state, settings, box->consume(), transform, producer, token);
        producer.finish();  // before the lock is released
      });
    } catch (...) {
      producer.finish(std::current_exception());  // the lock is already released
    }
  }).detach();
  // A structured binding is not moved implicitly on return, so the move has to be spelled out.
  return std::move(stream);
}

GenerationStream<std::string> ChatSession::streamResponse(const std::string& message, Chat::Role role,
                                                          std::vector<UserInputImage> images,
                                                          std::vector<UserInputVideo> videos) {
  return streamMap<std::string>(Chat::Message{role, message, std::move(images), std::move(videos)},
                                [](const Generation& g) { return g.chunk(); });
}

GenerationStream<std::string> ChatSession::streamResponse(const std::string& message,
                                                          std::optional<UserInputImage> image,
                                                          std::optional<UserInputVideo> video) {
  std::vector<UserInputImage> images;
  std::vector<UserInputVideo> videos;
  if (image) images.push_back(std::move(*image));
  if (video) videos.push_back(std::move(*video));
  return streamResponse(message, Chat::Role::user, std::move(images), std::move(videos));
}

GenerationStream<Generation> ChatSession::streamDetails(const std::string& message, Chat::Role role,
                                                        std::vector<UserInputImage> images,
                                                        std::vector<UserInputVideo> videos) {
  return streamMap<Generation>(Chat::Message{role, message, std::move(images), std::move(videos)},
                               [](const Generation& g) { return std::optional<Generation>(g); });
}

// Blocks the calling thread until the stream ends. If next throws, the text gathered so far is
// lost with the exception.
std::string ChatSession::respond(const std::string& message, Chat::Role role, std::vector<UserInputImage> images,
                                 std::vector<UserInputVideo> videos) {
  auto stream = streamResponse(message, role, std::move(images), std::move(videos));
  std::string out;
  while (auto chunk = stream.next()) out += *chunk;
  return out;
}

std::string ChatSession::respond(const std::string& message, Chat::Role role, std::optional<UserInputImage> image,
                                 std::optional<UserInputVideo> video) {
  std::vector<UserInputImage> images;
  std::vector<UserInputVideo> videos;
  if (image) images.push_back(std::move(*image));
  if (video) videos.push_back(std::move(*video));
  return respond(message, role, std::move(images), std::move(videos));
}

// The next turn finds Empty and builds new caches; instructions, tools and the other settings
// stay.
void ChatSession::clear() {
  cache_->update([](Cache& state) { state = Empty{}; });
}

void ChatSession::synchronize() {
  cache_->update([](Cache&) {});
}

// Holding the lock keeps a turn from changing the caches while they are written. A session started
// from a history has no caches until its first turn, so saving it before then throws as well.
void ChatSession::saveCache(const std::filesystem::path& url) {
  cache_->update([&](Cache& state) {
    auto* caches = std::get_if<KVCacheList>(&state);
    if (caches == nullptr) throw ChatSessionError::noCacheAvailable();
    savePromptCache(url, *caches, {});
  });
}

}  // namespace lm
