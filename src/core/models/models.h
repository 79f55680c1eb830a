// Records exchanged with the VPN service, stored on disk and handed to the page. Their JSON keys
// are fixed by the service; reading and writing follow base/json.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/record.h"

namespace core::models {

using base::record::kOmitEmpty;

// A float read from a JSON number or from a JSON string holding one; written as a plain number.
struct FlexFloat64 {
  double value = 0;
  bool operator==(const FlexFloat64&) const = default;
  std::string GoString() const;
};

// Parses floating-point text: an optional sign, decimal digits with an optional exponent, a
// hexadecimal form with a 'p' exponent, "inf", "infinity" or "nan" in any case; underflow gives
// zero, overflow an error. The error reads `strconv.ParseFloat: parsing "s": invalid syntax` (or
// "value out of range").
base::Result<double> ParseFloat(std::string_view s);

struct User {
  std::string Email;
  BRENVO_RECORD(User, BRENVO_FIELD(Email, "email"))
};

// The subscription record of the service (a "request").
struct Request {
  std::string PublicRequestID;
  std::string SimplifiedStatus;
  std::string PaidUntil;
  std::string PaymentLink;
  std::optional<std::string> Alias;
  bool IsBrandNew = false;
  int64_t NumberOfAvailableKeys = 0;
  int64_t KeyLimit = 0;
  models::User User;
  std::optional<bool> AutoRenewal;
  std::optional<FlexFloat64> PriceRub;
  std::optional<int64_t> Period;
  std::optional<std::string> PeriodName;
  BRENVO_RECORD(Request, BRENVO_FIELD(PublicRequestID, "public_request_id"), BRENVO_FIELD(SimplifiedStatus, "simplified_status"),
                BRENVO_FIELD(PaidUntil, "paid_until"), BRENVO_FIELD(PaymentLink, "payment_link"), BRENVO_FIELD(Alias, "alias"),
                BRENVO_FIELD(IsBrandNew, "is_brand_new"), BRENVO_FIELD(NumberOfAvailableKeys, "number_of_available_keys"),
                BRENVO_FIELD(KeyLimit, "key_limit"), BRENVO_FIELD(User, "user"), BRENVO_FIELD(AutoRenewal, "auto_renewal"),
                BRENVO_FIELD(PriceRub, "price_rub"), BRENVO_FIELD(Period, "period"), BRENVO_FIELD(PeriodName, "period_name"))
};

// The local snapshot of the signed-in subscription.
struct UserData {
  std::string Email;
  std::string PublicRequestID;
  std::string SimplifiedStatus;
  std::string PaidUntil;
  std::string PaymentLink;
  std::optional<std::string> Alias;
  bool IsBrandNew = false;
  std::optional<bool> AutoRenewal;
  BRENVO_RECORD(UserData, BRENVO_FIELD(Email, "email"), BRENVO_FIELD(PublicRequestID, "public_request_id"),
                BRENVO_FIELD(SimplifiedStatus, "simplified_status"), BRENVO_FIELD(PaidUntil, "paid_until"),
                BRENVO_FIELD(PaymentLink, "payment_link"), BRENVO_FIELD(Alias, "alias", kOmitEmpty),
                BRENVO_FIELD(IsBrandNew, "is_brand_new"), BRENVO_FIELD(AutoRenewal, "auto_renewal", kOmitEmpty))
};

// The service's error record; as an error value (AsError) it is found through wrapping with
// base::errors::As<APIError>.
struct APIError {
  std::string Code;
  std::string LocalizedMessage;
  BRENVO_RECORD(APIError, BRENVO_FIELD(Code, "code"), BRENVO_FIELD(LocalizedMessage, "localized_message"))

  // "API Error [CODE]: MESSAGE".
  std::string Error() const;
  // The text of `e`, or empty text when there is no record.
  static std::string ErrorOf(const APIError* e) { return e ? e->Error() : std::string(); }
  base::Error AsError() const { return base::Error::WithPayload(Error(), *this); }
};

struct DefaultResponseData {
  std::optional<models::Request> Request;
  BRENVO_RECORD(DefaultResponseData, BRENVO_FIELD(Request, "request"))
};

// The envelope of the get-request and check-email-otp replies.
struct DefaultResponse {
  std::optional<DefaultResponseData> Data;
  std::optional<APIError> Error;
  BRENVO_RECORD(DefaultResponse, BRENVO_FIELD(Data, "data"), BRENVO_FIELD(Error, "error"))
};

struct GetOTPCodeRequest {
  std::string Email;
  std::string Reason;
  std::string ReferralCode;
  BRENVO_RECORD(GetOTPCodeRequest, BRENVO_FIELD(Email, "email"), BRENVO_FIELD(Reason, "reason"),
                BRENVO_FIELD(ReferralCode, "referral_code", kOmitEmpty))
};

struct GetOTPCodeResponse {
  std::string Data;
  std::optional<APIError> Error;
  BRENVO_RECORD(GetOTPCodeResponse, BRENVO_FIELD(Data, "data"), BRENVO_FIELD(Error, "error", kOmitEmpty))
};

struct CheckOTPCodeRequest {
  std::string Email;
  std::string OTPCode;
  BRENVO_RECORD(CheckOTPCodeRequest, BRENVO_FIELD(Email, "email"), BRENVO_FIELD(OTPCode, "otp_code"))
};

struct CheckChangeServerData {
  bool IsChangeServerAvailable = false;
  BRENVO_RECORD(CheckChangeServerData, BRENVO_FIELD(IsChangeServerAvailable, "is_change_server_available"))
};

struct CheckChangeServerResponse {
  std::optional<CheckChangeServerData> Data;
  std::optional<APIError> Error;
  BRENVO_RECORD(CheckChangeServerResponse, BRENVO_FIELD(Data, "data"), BRENVO_FIELD(Error, "error"))
};

struct ChangeServerRequest {
  std::string PublicRequestID;
  std::string KeyType;
  std::string ISOCountryCode;
  BRENVO_RECORD(ChangeServerRequest, BRENVO_FIELD(PublicRequestID, "public_request_id"),
                BRENVO_FIELD(KeyType, "key_type", kOmitEmpty), BRENVO_FIELD(ISOCountryCode, "iso_country_code", kOmitEmpty))
};

struct ChangeServerData {
  bool Success = false;
  BRENVO_RECORD(ChangeServerData, BRENVO_FIELD(Success, "success"))
};

struct ChangeServerResponse {
  std::optional<ChangeServerData> Data;
  std::optional<APIError> Error;
  BRENVO_RECORD(ChangeServerResponse, BRENVO_FIELD(Data, "data"), BRENVO_FIELD(Error, "error"))
};

struct Country {
  std::string CountryLabel;
  std::string ISOCountryCode;
  BRENVO_RECORD(Country, BRENVO_FIELD(CountryLabel, "country_label"), BRENVO_FIELD(ISOCountryCode, "iso_country_code"))
};

struct GetCountriesData {
  std::optional<std::vector<Country>> Countries;  // absent and null stay apart from []
  BRENVO_RECORD(GetCountriesData, BRENVO_FIELD(Countries, "countries"))
};

struct GetCountriesResponse {
  std::optional<GetCountriesData> Data;
  std::optional<APIError> Error;
  BRENVO_RECORD(GetCountriesResponse, BRENVO_FIELD(Data, "data"), BRENVO_FIELD(Error, "error"))
};

// A downloaded tunnel configuration: the whole body of the download reply.
struct AWGConfig {
  std::string RawConfig;
  BRENVO_RECORD(AWGConfig, BRENVO_FIELD(RawConfig, "raw_config", kOmitEmpty))
};

struct ConnectOptions {
  bool LocalRoute = false;
  std::string VPNType;
  BRENVO_RECORD(ConnectOptions, BRENVO_FIELD(LocalRoute, "local_route"), BRENVO_FIELD(VPNType, "vpn_type", kOmitEmpty))
};

using SettingKey = std::string;
using SettingType = std::string;
inline constexpr std::string_view kSettingTypeSelect = "select";
inline constexpr std::string_view kSettingTypeToggle = "toggle";
inline constexpr std::string_view kSettingKeyVPNType = "vpn_type";
inline constexpr std::string_view kSettingKeyNotifications = "notifications";

struct Preferences {
  std::string SelectedKeyType;
  std::string SelectedISOCountryCode;
  std::map<std::string, std::string> SettingValues;
  BRENVO_RECORD(Preferences, BRENVO_FIELD(SelectedKeyType, "selected_key_type", kOmitEmpty),
                BRENVO_FIELD(SelectedISOCountryCode, "selected_iso_country_code", kOmitEmpty),
                BRENVO_FIELD(SettingValues, "setting_values", kOmitEmpty))
};

struct SelectOption {
  std::string Label;
  std::string Value;
  BRENVO_RECORD(SelectOption, BRENVO_FIELD(Label, "label"), BRENVO_FIELD(Value, "value"))
};

// One user-adjustable setting described by the remote configuration.
struct Setting {
  SettingKey Key;
  SettingType Type;
  std::string Title;
  std::string Description;
  std::string DefaultValue;
  std::vector<SelectOption> SelectOptions;
  BRENVO_RECORD(Setting, BRENVO_FIELD(Key, "key"), BRENVO_FIELD(Type, "type"), BRENVO_FIELD(Title, "title"),
                BRENVO_FIELD(Description, "description", kOmitEmpty), BRENVO_FIELD(DefaultValue, "default_value"),
                BRENVO_FIELD(SelectOptions, "select_options", kOmitEmpty))

  // Whether `value` may be stored for this setting: one of the option values of a select, one of
  // the twelve boolean texts for a toggle (1 t T TRUE true True 0 f F FALSE false False), nothing
  // for any other type.
  bool IsValidValue(std::string_view value) const;
};

}  // namespace core::models

namespace base::json {
template <>
struct Codec<core::models::FlexFloat64> {
  static constexpr std::string_view kTypeScript = "number";
  static Error Read(const Dom& in, core::models::FlexFloat64& out, const ReadPath& path);
  static void Write(Writer& w, const core::models::FlexFloat64& v) { w.Float(v.value); }
  static bool IsEmpty(const core::models::FlexFloat64& v) { return v.value == 0; }
};
}  // namespace base::json
