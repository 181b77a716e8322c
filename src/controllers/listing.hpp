#pragma once

#include <string>

#include "controllers/answers.hpp"
#include "json/writer.hpp"
#include "listing/page.hpp"
#include "models/json.hpp"
#include "router/query.hpp"
#include "router/streamed_json.hpp"
#include "store/row_stream.hpp"
#include "store/rows.hpp"
#include "store/selection.hpp"
#include "store/store.hpp"

namespace controllers {

namespace detail {

// Adds one record to the array; false when a value has no JSON form.
template <models::StoredRecord Record>
bool WriteRecord(router::Context& ctx, router::StreamedJson& out, const Record& record) {
  try {
    models::WriteJson(out.Writer(), record);
  } catch (const json::EncodeError& error) {
    if (out.Sent()) {
      out.Abandon(error.what());
    } else {
      // As for any answer whose value cannot be written: the status alone.
      ctx.AddError(error.what());
      ctx.Abort();
      ctx.MarkWritten();
    }
    return false;
  }
  return true;
}

}  // namespace detail

// Answers with the rows as a JSON array, written while they arrive (see
// router::StreamedJson). A failure before any of the answer went out is
// answered like any failed listing; after that the answer is cut off.
template <models::StoredRecord Record>
router::Task WriteListing(router::Context& ctx, store::RowStream& rows) {
  router::StreamedJson out(ctx, 200);
  store::RecordReader<Record> reader;
  Record record;  // read into again for each row
  out.Writer().StartArray();
  for (;;) {
    store::Row row = rows.NextReady();
    if (!row) row = co_await rows.Next();
    if (!row) break;
    if (store::Expected<> read = reader.Read(row.result, row.index, record); !read) {
      rows.Refuse(read.Error());
      break;
    }
    if (!detail::WriteRecord(ctx, out, record)) co_return;
    if (!out.Full()) continue;
    const bool flushed = co_await out.Flush();
    if (!flushed) co_return;  // the client is gone
  }
  if (const std::optional<store::Failure>& failure = rows.Failed()) {
    if (!out.Sent()) co_return Fail(ctx, *failure);
    co_return out.Abandon("listing cut short: " + failure->text);
  }
  out.Writer().EndArray();
  co_await out.Finish();
}

namespace detail {

inline std::optional<std::string_view> ForwardedPrefix(const router::Context& ctx) {
  const auto prefix = ctx.Req().find("X-Forwarded-Prefix");
  if (prefix == ctx.Req().end()) return std::nullopt;
  return prefix->value();
}

}  // namespace detail

// Answers a list of the selected records: whole and streamed without a page,
// else the page with a Content-Length, and a Link to the next page when more
// follow it.
template <models::StoredRecord Record>
router::Task List(router::Context& ctx, const router::Query& query, store::Selection selection,
                  std::optional<store::Page> page) {
  store::Pool& db = ctx.Services().DB();
  if (!page) {
    store::RowStream rows = store::StreamMatch<Record>(db, std::move(selection));
    if (auto started = co_await rows.Start(); !started) co_return Fail(ctx, started.Error());
    co_return co_await WriteListing<Record>(ctx, rows);
  }
  auto records = co_await store::PageMatch<Record>(db, std::move(selection), *page);
  if (!records) co_return Fail(ctx, records.Error());
  if (std::ssize(*records) > page->limit) {
    records->pop_back();
    ctx.SetHeader("Link", listing::NextPageLink(ctx.Path(), detail::ForwardedPrefix(ctx), query,
                                                *page, records->back().ID));
  }
  ctx.JSON(200, *records);
}

}  // namespace controllers
