/** The support chat address with the user's e-mail, device id and addresses as a form-encoded query. */
export function supportChatAddress(base: string, email: string, info: Record<string, string> | null): string {
  const query = new URLSearchParams()
  query.append('email', email)
  query.append('deviceId', info?.device_id ?? '')
  query.append('clientIp', info?.client_ip ?? '')
  query.append('serverIp', info?.server_ip ?? '')
  return `${base}?${query.toString()}`
}
