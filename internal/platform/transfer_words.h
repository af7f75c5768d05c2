// The program's own words for what can go wrong on the way to the update
// server, shared by the transports of every OS so that a player reads the
// same words whatever the build. A transport uses them where the OS has no
// message of its own, and puts the network library's code after them in
// brackets, for support: "не удалось подключиться к серверу (7)".
#pragma once

#include <string>
#include <string_view>

namespace zelvar::platform::words {

inline constexpr char kBadAddress[] = "неверный адрес сервера";
inline constexpr char kNoSuchHost[] = "не удалось найти сервер по имени";
inline constexpr char kNoSuchProxy[] = "не удалось найти прокси-сервер по имени";
inline constexpr char kCannotConnect[] = "не удалось подключиться к серверу";
inline constexpr char kTimedOut[] = "сервер не ответил вовремя";
inline constexpr char kConnectionLost[] = "соединение с сервером прервано";
inline constexpr char kNotHttp[] = "сервер ответил не по протоколу HTTP";
inline constexpr char kHeadTooLarge[] = "заголовок ответа сервера слишком велик";
inline constexpr char kProxyRefused[] = "прокси-сервер отказал в соединении";
inline constexpr char kProxyScript[] = "не удалось выполнить сценарий настройки прокси-сервера";
inline constexpr char kSecureChannel[] = "ошибка защищённого соединения";
inline constexpr char kUnknownAuthority[] =
    "сертификат сервера выдан неизвестным центром сертификации";
inline constexpr char kWrongName[] = "сертификат сервера выдан на другое имя";
inline constexpr char kCertDates[] = "срок действия сертификата сервера истёк или ещё не начался";
inline constexpr char kCertRevoked[] = "сертификат сервера отозван";
inline constexpr char kRevocationUnknown[] =
    "не удалось проверить, не отозван ли сертификат сервера";
inline constexpr char kCertWrongUsage[] = "сертификат сервера не предназначен для веб-сервера";
inline constexpr char kCertInvalid[] = "сертификат сервера недействителен";
inline constexpr char kClientCertWanted[] = "сервер требует сертификат клиента";
inline constexpr char kTrustedRootsUnreadable[] = "не удалось прочитать доверенные сертификаты";
inline constexpr char kOutOfMemory[] = "недостаточно памяти";
inline constexpr char kInternal[] = "внутренняя ошибка сетевой библиотеки";
// For a code that has no words of its own.
inline constexpr char kNetwork[] = "ошибка сети";
// Of the program's own checks, before or beside the network library.
inline constexpr char kUnsupportedScheme[] = "адрес не http и не https:";
inline constexpr char kNoHost[] = "в адресе нет имени сервера";
inline constexpr char kTooManyRedirects[] = "больше 10 перенаправлений подряд";
inline constexpr char kUnsupportedProxyScheme[] = "прокси-сервер не http:";
inline constexpr char kBadProxyAddress[] = "неверный адрес прокси-сервера:";
inline constexpr char kBadStatusLine[] = "неверная строка статуса HTTP:";

// "<words> (<code>)".
inline std::string withCode(std::string_view text, long code) {
  std::string out(text);
  out += " (";
  out += std::to_string(code);
  out += ')';
  return out;
}

}  // namespace zelvar::platform::words
