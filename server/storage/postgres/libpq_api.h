// libpq, opened at run time the first time the backend is used (never linked): a server on its
// data folder then never maps libpq nor what libpq pulls in (Kerberos, GSSAPI, LDAP, SASL).
// Types and constants come from libpq's header; every call goes through this table, which
// whoever made a connection or a result has already loaded.
#pragma once

#include <libpq-fe.h>

#include "server/runtime_libraries.h"
#include "shared/dynamic_library.h"

namespace tessra::server::storage::postgres {

#define TESSRA_LIBPQ_SYMBOLS(X)                                                               \
  X(PQconninfoParse) X(PQconninfoFree) X(PQfreemem) X(PQconnectdbParams) X(PQfinish)          \
  X(PQstatus) X(PQtransactionStatus) X(PQerrorMessage) X(PQsocket) X(PQsetnonblocking)        \
  X(PQsetNoticeReceiver) X(PQflush) X(PQconsumeInput) X(PQisBusy) X(PQsendPrepare)            \
  X(PQsendQueryPrepared) X(PQsendQuery) X(PQgetResult) X(PQresultStatus) X(PQresultErrorField) \
  X(PQclear) X(PQntuples) X(PQcmdTuples) X(PQgetisnull) X(PQgetvalue) X(PQgetlength)          \
  X(PQenterPipelineMode) X(PQexitPipelineMode) X(PQpipelineSync)
TESSRA_SYMBOL_TABLE(LibpqApi, ::tessra::server::kLibpq, TESSRA_LIBPQ_SYMBOLS);

}  // namespace tessra::server::storage::postgres
