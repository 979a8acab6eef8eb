<?xml version="1.0" encoding="UTF-8"?>
<!-- The rules list's table: every script by stage and ordinal, its name
     and kind apart, with its switch, its delete and buttons that move it
     up or down within its stage (rule_pages.js sends the new order). -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:template name="qm-script-rows">
    <xsl:choose>
      <xsl:when test="/root/Scripts/Script">
        <table class="qm-table" id="qm-rules-table">
          <caption class="qm-visually-hidden">[$Rules$]</caption>
          <thead>
            <tr>
              <th scope="col">[$Stage$]</th>
              <th scope="col">[$Name$]</th>
              <th scope="col">[$Kind$]</th>
              <th scope="col">[$Scope$]</th>
              <th scope="col">[$Enabled$]</th>
              <th scope="col">[$Actions$]</th>
            </tr>
          </thead>
          <tbody>
            <xsl:for-each select="/root/Scripts/Script">
              <tr id="qm-rule-{@id}" data-script="{@id}" data-event="{@event}">
                <td class="qm-rules-stage"><xsl:call-template name="qm-stage-name"/></td>
                <td>
                  <xsl:choose>
                    <xsl:when test="@editor = '0' and @reason = '39'"><a class="qm-rules-open" href="Quillmere.dll?view=sieve_editor&amp;script_id={@id}"><xsl:value-of select="Name"/></a></xsl:when>
                    <xsl:otherwise><span class="qm-rules-name"><xsl:value-of select="Name"/></span></xsl:otherwise>
                  </xsl:choose>
                </td>
                <td class="qm-rules-kind">
                  <xsl:choose>
                    <xsl:when test="@editor != '0'">[$Built-in rule$]</xsl:when>
                    <xsl:when test="@reason = '38'">[$Content filter$]</xsl:when>
                    <xsl:when test="@reason = '41'">[$Disclaimer$]</xsl:when>
                    <xsl:otherwise>[$Sieve script$]</xsl:otherwise>
                  </xsl:choose>
                </td>
                <td>
                  <xsl:choose>
                    <xsl:when test="@scope = '1'">[$Global$]</xsl:when>
                    <xsl:when test="@scope = '2'">[$Domain$] <xsl:value-of select="@domainid"/></xsl:when>
                    <xsl:otherwise>[$User$] <xsl:value-of select="@domainid"/></xsl:otherwise>
                  </xsl:choose>
                </td>
                <td class="qm-rules-enabled">
                  <xsl:choose>
                    <xsl:when test="@enabled = '1'">[$Yes$]</xsl:when>
                    <xsl:otherwise>[$No$]</xsl:otherwise>
                  </xsl:choose>
                </td>
                <td class="qm-rules-actions">
                  <button type="button" class="qm-button" data-qm-rules-move="-1" aria-label="[$Move up$] {Name}">[$Up$]</button>
                  <xsl:text> </xsl:text>
                  <button type="button" class="qm-button" data-qm-rules-move="1" aria-label="[$Move down$] {Name}">[$Down$]</button>
                  <xsl:text> </xsl:text>
                  <xsl:choose>
                    <xsl:when test="@enabled = '1'">
                      <button type="button" class="qm-button" data-qm-rules-enable="0" aria-label="[$Switch off$] {Name}">[$Switch off$]</button>
                    </xsl:when>
                    <xsl:otherwise>
                      <button type="button" class="qm-button" data-qm-rules-enable="1" aria-label="[$Switch on$] {Name}">[$Switch on$]</button>
                    </xsl:otherwise>
                  </xsl:choose>
                  <xsl:text> </xsl:text>
                  <button type="button" class="qm-button" data-qm-rules-delete="1" aria-label="[$Delete$] {Name}">[$Delete$]</button>
                </td>
              </tr>
            </xsl:for-each>
          </tbody>
        </table>
      </xsl:when>
      <xsl:otherwise>
        <p class="qm-empty">[$Nothing to show.$]</p>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- A script's SMTP stage by name, as the Sieve editor's legend names
       them (context: a Script). -->
  <xsl:template name="qm-stage-name">
    <xsl:choose>
      <xsl:when test="@event = '1'">[$Connection$]</xsl:when>
      <xsl:when test="@event = '2'">[$HELO$]</xsl:when>
      <xsl:when test="@event = '3'">[$Authentication$]</xsl:when>
      <xsl:when test="@event = '4'">[$MAIL FROM$]</xsl:when>
      <xsl:when test="@event = '5'">[$RCPT TO$]</xsl:when>
      <xsl:when test="@event = '6'">[$DATA$]</xsl:when>
      <xsl:otherwise><xsl:value-of select="@event"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>
</xsl:stylesheet>
