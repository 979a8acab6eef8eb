<?xml version="1.0" encoding="UTF-8"?>
<!-- A selector's public key as the TXT record to publish in DNS. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:include href="common/settings.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Public key$]</xsl:with-param>
      <xsl:with-param name="scripts">settings.js spam_pages.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:choose>
      <xsl:when test="/root/Selector">
        <dl class="qm-record" id="qm-selector-key">
          <dt>[$Record name$]</dt>
          <dd id="qm-key-name"><xsl:value-of select="concat(/root/Selector/Name, '._domainkey.', /root/Domain/Name)"/></dd>
          <dt>[$Record text$]</dt>
          <dd><code id="qm-key-text"><xsl:value-of select="concat('v=DKIM1; k=rsa; p=', /root/Selector/PublicKey)"/></code></dd>
        </dl>
      </xsl:when>
      <xsl:otherwise>
        <p id="qm-key-missing">[$No such selector.$]</p>
      </xsl:otherwise>
    </xsl:choose>
    <p><a href="Quillmere.dll?view=sign_messages&amp;domain={/root/Document/URLPARAMETERS/DOMAIN}">[$Back to the settings$]</a></p>
  </xsl:template>
</xsl:stylesheet>
