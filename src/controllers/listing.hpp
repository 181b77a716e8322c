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
#include "store/standby/catalogue_reads.hpp"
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
    if (failure::Expected<> read = reader.Read(row.result, row.index, record); !read) {
      rows.Refuse(read.Error());
      break;
    }
    if (!detail::WriteRecord(ctx, out, record)) co_return;
    if (!out.Full()) continue;
    const bool flushed = co_await out.Flush();
    if (!flushed) co_return;  // the client is gone
  }
  if (const std::optional<failure::Failure>& failure = rows.Failed()) {
    if (!out.Sent()) co_return Fail(ctx, *failure);
    co_return out.Abandon("listing cut short: " + failure->text);
  }
  out.Writer().EndArray();
  co_await out.Finish();
}

// Where the loop sends catalogue reads (see store::ReadCatalogue).
inline store::CatalogueReads CatalogueOf(const runtime::LoopServices& services) {
  return {.primary = &services.DB(),
          .standby = services.standby,
          .health = services.standbyHealth,
          .counters = services.counters};
}

// Answers the selected records whole, written while they are read.
template <models::StoredRecord Record>
router::Task StreamList(router::Context& ctx, const store::CatalogueReads& reads,
                        store::Selection selection) {
  const store::StreamedQuery statement = store::StreamedSelection<Record>(std::move(selection));
  std::optional<store::RowStream> rows;
  const auto start = [&rows, &statement](store::Pool& pool) {
    rows.emplace(pool, statement, std::source_location::current());
    return rows->Start();
  };
  if (auto started = co_await store::ReadCatalogue(reads, start); !started) {
    co_return Fail(ctx, started.Error());
  }
  co_await WriteListing<Record>(ctx, *rows);
}

// Answers a list of the selected records, read where `reads` sends them:
// whole and streamed without a page, else the page with a Content-Length, and
// a Link to the next page when more follow it.
template <models::StoredRecord Record>
router::Task List(router::Context& ctx, const router::Query& query,
                  const store::CatalogueReads& reads, store::Selection selection,
                  std::optional<store::Page> page) {
  if (!page) co_return co_await StreamList<Record>(ctx, reads, std::move(selection));
  const auto read = [&selection, &page](store::Pool& pool) {
    return store::PageMatch<Record>(pool, selection, *page);
  };
  auto records = co_await store::ReadCatalogue(reads, read);
  if (!records) co_return Fail(ctx, records.Error());
  if (std::ssize(*records) > page->limit) {
    records->pop_back();
    ctx.SetHeader("Link", listing::NextPageLink(ctx.Path(), ctx.ForwardedPrefix(), query, *page,
                                                records->back().ID));
  }
  ctx.JSON(200, *records);
}

// The list's records read from the primary only.
template <models::StoredRecord Record>
router::Task List(router::Context& ctx, const router::Query& query, store::Selection selection,
                  std::optional<store::Page> page) {
  const store::CatalogueReads primary{.primary = &ctx.Services().DB(), .counters = nullptr};
  co_await List<Record>(ctx, query, primary, std::move(selection), page);
}

}  // namespace controllers
