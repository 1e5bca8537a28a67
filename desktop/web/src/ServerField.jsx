// The signalling server's address, as the host and viewer tabs ask for it.
export function ServerField({ value, disabled, onChange }) {
  return (
    <label>
      Sunucu
      <input
        type="text"
        value={value}
        disabled={disabled}
        spellcheck={false}
        onInput={(e) => onChange(e.currentTarget.value)}
      />
    </label>
  );
}
