// Device IDs: nine ASCII digits, the first not 0, shown in groups of three.

export function digitsOnly(text) {
  return text.replace(/[^0-9]/g, '');
}

export function isValidDeviceId(text) {
  return /^[1-9][0-9]{8}$/.test(text);
}

// "123456789" -> "123 456 789": a blank after each group of three digits that another digit follows.
export function formatDeviceId(text) {
  return text.replace(/([0-9]{3})(?=[0-9])/g, '$1 ');
}
