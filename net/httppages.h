#pragma once

#include "supervision/appstate.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <optional>

// The two pages of the HTTP server, made from plain values.

// The status object of `status` completed for one request: "name" is
// "Tendwell", "host" the configured host text and "time" `now` in local time
// as "dd.MM.yyyy hh:mm:ss"; these replace members of the same names.
QJsonObject completeHttpStatus(QJsonObject status, const QString& host, const QDateTime& now);

// `completeHttpStatus` plus "version", "now" (ISO 8601 UTC) and, once a
// snapshot is known, "started" and "apps". The members of the first keep
// their bytes and their order among themselves.
QJsonObject statusPage(const QJsonObject& status, const QString& host, const QDateTime& now, const QString& version,
                       const std::optional<appstate::Snapshot>& snapshot);

// One element of "apps".
QJsonObject appJson(const appstate::AppState& app);

// "2024-02-09T07:05:03Z"; null for an invalid time.
QJsonValue isoUtc(const QDateTime& time);

// The Prometheus text exposition format 0.0.4 of the page /metrics.
constexpr const char* metricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// A label value as the format writes it between double quotes: backslash,
// double quote and line feed escaped as \\, \" and \n; UTF-8 otherwise.
QByteArray escapeLabelValue(const QString& value);

// A time of `ms` milliseconds since the Unix epoch as the page writes it: seconds
// with three decimals, in C-locale digits, "-" before times before 1970:
// 1707462000123 gives "1707462000.123", -1500 gives "-1.500".
QByteArray epochSecondsText(qint64 ms);

// The whole /metrics page: build information, the start time, one series
// per program of each per-program family, and the link's figures. Without a
// snapshot only the build information.
QByteArray metricsPage(const std::optional<appstate::Snapshot>& snapshot, const QString& version);
